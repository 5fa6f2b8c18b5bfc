/*
 * Drives the admin web pages in a real Chromium and checks what they show and which URLs they
 * request. One fixture starts the server binary on free ports and reaches it with a game client;
 * the other builds rooms directly in the test process and ticks the manager while the browser
 * waits. The tests click through a view, wait until its text appears, then compare the recorded
 * requests, dialogs and script errors. Ids and properties carry HTML and URL delimiters, so a
 * value that is parsed instead of shown changes the text, the element count or the probe variable.
 * Both fixtures need a server that is listening before the browser navigates, and a hook on the
 * browser keeps the other side running during waits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "http_server.hpp"
#include "serialization/string_utils.hpp"
#include "support/auth_world.hpp"
#include "support/chromium.hpp"
#include "support/game_requests.hpp"
#include "support/http_client.hpp"
#include "support/room_world.hpp"
#include "support/server_process.hpp"
#include "support/test_client.hpp"

namespace {

using support::Chromium;
using support::ServerProcess;
using support::TempDir;

// Creates the directory on each call, so a screenshot can be written in a fresh build tree; an
// existing directory is not an error.
std::string screenshot_path(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(TAVIX_BUILD_DIR) / "screenshots";
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

// Text that would run or fetch something if a page built markup from it.
const std::string markup =
    R"(<img src=/probe onerror="window.__probe=1"><script>window.__probe=2</script>"')";

// The real binary and the pages in a real browser: every view reachable now, the metrics page,
// values shown as text, every path segment encoded, nothing fetched from elsewhere.
struct AdminPages : ::testing::Test {
    // Members are destroyed in reverse order: the browser and the server process go first, and the
    // directories they work in are removed after them.
    TempDir dir;
    TempDir profile;
    std::uint16_t http_port = support::free_tcp_port();
    std::uint16_t udp_port = support::free_udp_port();
    std::uint16_t master_port = support::free_udp_port();
    std::uint16_t game_port = support::free_udp_port();
    std::unique_ptr<ServerProcess> process;
    std::unique_ptr<Chromium> browser;
    // Must stay declared after http_port, because members are initialised in declaration order and
    // this one reads the port.
    std::string origin = "http://127.0.0.1:" + std::to_string(http_port);

    // The skip returns from SetUp and the test body is not run, so the null process and browser
    // are not used. Otherwise the order is fixed: the configuration file, the process that reads
    // it, the listening message, then the browser.
    void SetUp() override {
        if (!Chromium::available()) {
            GTEST_SKIP() << "no /usr/bin/chromium";
        }
        auto entry = [](const char* type, std::uint16_t port, const char* extra) {
            const auto p = std::to_string(port);
            return std::string("  ") + type + ":\n    - port: " + p +
                   "\n      external_address: 127.0.0.1:" + p + "\n" + extra;
        };
        dir.write("config.yml", "NoBanner: true\nHTTP:\n  enabled: true\n  address: 127.0.0.1\n  port: " +
                                    std::to_string(http_port) + "\nServers:\n" +
                                    entry("NameServer", udp_port, "") +
                                    entry("MasterServer", master_port, "") +
                                    entry("GameServer", game_port, "      allow_unsolicited: true\n"));
        process = std::make_unique<ServerProcess>(dir.path());
        // The log line is the sign that the port accepts connections; navigating earlier could
        // meet a refused connection.
        ASSERT_TRUE(process->wait_for_output("Listening on http://127.0.0.1:" + std::to_string(http_port)));
        browser = std::make_unique<Chromium>(profile.path());
    }

    // A failed ASSERT in a helper leaves the helper, not the calling test, so the caller goes on
    // to its next wait or check.
    void click(const std::string& selector, const std::string& text) {
        ASSERT_TRUE(browser->click_text(selector, text)) << selector << " " << text;
    }
    // textContent returns the characters as shown. Had a value been parsed as HTML, its tags would
    // be gone from this text, so finding the raw value here also proves that it was inserted as
    // text.
    std::string content_text() { return browser->eval("document.getElementById('content').textContent"); }

    // Every request stayed on our origin, none fetched the probe, none failed, and the script ran
    // without errors; API requests other than `allowed_errors` answered 2xx.
    void check_requests(const std::vector<std::string>& allowed_errors = {}) {
        for (const auto& r : browser->requests()) {
            SCOPED_TRACE(r.url);
            // rfind with position 0 is a prefix test: it yields 0 on a match and npos otherwise.
            // The added slash stops port 5000 from matching a URL on port 50001.
            EXPECT_EQ(r.url.rfind(origin + "/", 0), 0u);
            EXPECT_NE(r.url.rfind(origin + "/probe", 0), 0u);
            EXPECT_FALSE(r.failed);
            // An allowed URL is excused from the status range alone; the origin, probe and failure
            // checks above still apply to it.
            const bool allowed =
                std::find(allowed_errors.begin(), allowed_errors.end(), r.url) != allowed_errors.end();
            if (!allowed) {
                EXPECT_GE(r.status, 200);
                EXPECT_LT(r.status, 300);
            }
        }
        // The streamed message is evaluated only when the expectation fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(browser->script_errors().empty()) << browser->script_errors().front();
        // The markup sets this variable to 1 from the image's onerror handler and to 2 from the
        // script element. Both are needed: a script inserted through innerHTML does not run, but
        // an image inserted that way does load and fires its handler.
        EXPECT_EQ(browser->eval("window.__probe === undefined"), true);
    }
    // Takes the path as it stands in the URL, so segments made from ids must already be
    // percent-encoded.
    bool requested(const std::string& path) { return browser->requested(origin + path); }
};

TEST_F(AdminPages, DashboardViews) {
    // A client of the real binary authenticated with an app id and a user id holding markup and
    // the characters that break a path.
    const std::string app_id = "app/?#%+ " + markup;
    // Left unencoded in a path, '/' would split the segment, '?' would begin a query, '#' would
    // cut off the rest as a fragment and '%' would begin an escape. The two quotes would end an
    // HTML attribute value.
    const std::string user = "<b>user</b>/?#%+\"'";
    support::TestClient client;
    // The client connects to the name server port, then initialises, then authenticates. This
    // login is what gives the dashboard one application and one connection to show.
    ASSERT_TRUE(client.connect(udp_port));
    ASSERT_TRUE(client.init());
    const auto auth =
        support::authenticate(client, support::auth_parameters(app_id, "1.0<i>", std::nullopt, user));
    ASSERT_TRUE(auth.has_value());
    ASSERT_EQ(auth->return_code, 0) << auth->debug_message.value_or("");
    // The test blocks while it waits for the browser, so the client is pumped from the hook;
    // otherwise its connection would go unserviced during the waits.
    browser->on_wait = [&client] { client.pump(); };

    browser->navigate(origin + "/");
    // The view is filled by script after the page has loaded, so its text is waited for instead of
    // being read at once.
    ASSERT_TRUE(
        browser->wait_for("document.getElementById('content').textContent.includes('Server Overview')"));
    EXPECT_EQ(browser->eval("document.title"), "Tavix Server Monitor");
    // Dumping the id as JSON yields a quoted, escaped string that is also a valid JavaScript
    // literal. Without it the quotes inside the id would end the literal and break the expression.
    ASSERT_TRUE(browser->wait_for("document.getElementById('content').textContent.includes(" +
                                  nlohmann::json(app_id).dump() + ")"));
    EXPECT_NE(content_text().find("Ver: 1.0<i>"), std::string::npos);
    EXPECT_EQ(browser->eval("getComputedStyle(document.body).fontSize"), "14px") << "the stylesheet applies";
    browser->screenshot(screenshot_path("dashboard_home.png"));

    click("button", "View All Connections");
    ASSERT_TRUE(browser->wait_for("document.getElementById('content').textContent.includes('Total: ')"));
    EXPECT_TRUE(requested("/connections"));
    EXPECT_NE(content_text().find("Global Connections"), std::string::npos);
    // Exactly one entry is expected, since the client above is the only peer this test connects.
    EXPECT_NE(content_text().find("Total: 1 entries"), std::string::npos) << content_text();
    EXPECT_NE(content_text().find("127.0.0.1:"), std::string::npos);
    EXPECT_NE(content_text().find("Connected"), std::string::npos);
    EXPECT_NE(content_text().find(user), std::string::npos);
    EXPECT_NE(content_text().find(app_id), std::string::npos);
    browser->screenshot(screenshot_path("dashboard_connections.png"));
    // The filter hides rows with no matching cell.
    browser->eval(
        "(() => { const f = document.querySelector('input[placeholder=\"Filter...\"]'); f.value = 'zzz'; "
        "f.dispatchEvent(new Event('input')); })()");
    // Filtered rows stay in the document with display set to none, so counting rows alone would
    // not show the effect.
    EXPECT_EQ(
        browser->eval(
            "[...document.querySelectorAll('tbody tr')].filter(r => r.style.display !== 'none').length"),
        0);

    click("#breadcrumbs a", "Home");
    ASSERT_TRUE(browser->wait_for("document.querySelectorAll('.card').length === 1"));
    // The raw id is handed over as the attribute value. If a quote in it had ended data-app early,
    // no card would carry this value and the click would fail.
    ASSERT_TRUE(browser->click_attribute(".card", "data-app", app_id));
    ASSERT_TRUE(browser->wait_for(
        "document.getElementById('content').textContent.includes('Browse lobbies & games')"));
    // The browser computes the expected segment itself: '/' becomes %2F, '?' %3F, '#' %23, '%'
    // %25, '+' %2B and a space %20.
    const std::string encoded = browser->eval("encodeURIComponent(" + nlohmann::json(app_id).dump() + ")");
    EXPECT_TRUE(requested("/apps/" + encoded));
    click(".card .title", "Connections");
    ASSERT_TRUE(
        browser->wait_for("document.getElementById('content').textContent.includes('Total: 1 entries')"));
    EXPECT_TRUE(requested("/apps/" + encoded + "/connections"));
    EXPECT_NE(content_text().find(user), std::string::npos);
    click("#breadcrumbs a", "App: " + app_id);
    // Authenticating creates the application but no lobby, hence the count of 0.
    ASSERT_TRUE(browser->wait_for("document.getElementById('content').textContent.includes('Lobbies (0)')"));
    click(".card .title", "Lobbies (0)");
    ASSERT_TRUE(browser->wait_for("document.getElementById('content').textContent.includes(' - Lobbies')"));
    EXPECT_TRUE(requested("/apps/" + encoded + "/lobbies"));
    click("button", "Refresh");
    // Gives the refreshed view's reply time to arrive, so that the checks below cover it too.
    browser->pump_for(std::chrono::milliseconds(300));
    // Markup stayed text: no element came from a value and nothing ran.
    EXPECT_EQ(browser->eval("document.querySelectorAll('img, b, i, script:not([src])').length"), 1);
    // Runs without exceptions and before the deliberate 404 below, so that any error up to here
    // counts as a failure. The same goes for the check that no dialog has opened.
    check_requests();
    EXPECT_TRUE(browser->dialogs().empty()) << browser->dialogs().front();

    // An application that is not there: the 404 becomes the alert, the crumb shows the id as text.
    const std::string unknown = "gone/" + markup;
    // There is no card to click for an application that does not exist, so the page's own
    // navigation function is called directly.
    browser->eval("go({ view: 'app', app: " + nlohmann::json(unknown).dump() + " })");
    browser->pump_for(std::chrono::milliseconds(500));
    const std::string unknown_path =
        browser->eval("'/apps/' + encodeURIComponent(" + nlohmann::json(unknown).dump() + ")");
    EXPECT_TRUE(requested(unknown_path)) << unknown_path;
    // Must be an ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(browser->dialogs().empty());
    EXPECT_EQ(browser->dialogs().back(), "API Error: Not Found");
    EXPECT_EQ(browser->eval("document.getElementById('breadcrumbs').textContent.includes(" +
                            nlohmann::json("App: " + unknown).dump() + ")"),
              true);
    // Only this one URL may answer outside 2xx; the other requests are still held to it.
    check_requests({origin + unknown_path});
    browser->screenshot(screenshot_path("dashboard_app_error.png"));
}

// The room views of the real binary: a client creates a room on a game port that takes
// unsolicited joins, under an app id, room id, user id and properties holding markup.
TEST_F(AdminPages, RoomViewsOfTheBinary) {
    const std::string app_id = "app/?#%+ " + markup;
    const std::string room_id = "room/?#%+ " + markup;
    const std::string user = "<b>player</b>/?#%+\"'";
    tavix::rudp::RudpOptions options;
    options.channel_count = 4;
    support::TestClient player(options);
    // This connects directly to the game port, which the fixture configured to take such joins.
    ASSERT_TRUE(player.connect(game_port));
    const auto auth = player.authenticate(app_id, "1.0", user);
    ASSERT_TRUE(auth && auth->return_code == 0) << (auth ? auth->debug_message.value_or("") : "no answer");
    support::game::JoinOptions join;
    // The game property uses the markup as key and as value, so both sides of a displayed property
    // are tested.
    join.game_properties = support::table({{tavix::ser::Value(markup), tavix::ser::Value(markup)}});
    join.actor_properties = support::table({{tavix::ser::Value("note"), tavix::ser::Value(markup)}});
    const auto created = player.create_game(room_id, join);
    ASSERT_TRUE(created && created->return_code == 0)
        << (created ? created->debug_message.value_or("") : "none");
    browser->on_wait = [&player] { player.pump(); };

    browser->navigate(origin + "/");
    ASSERT_TRUE(browser->wait_for("document.querySelectorAll('.card').length === 1"));
    ASSERT_TRUE(browser->click_attribute(".card", "data-app", app_id));
    // One lobby is listed now although none was asked for by name: creating the room brought the
    // default lobby with it.
    ASSERT_TRUE(browser->wait_for("document.getElementById('content').textContent.includes('Lobbies (1)')"));
    click(".card .title", "Lobbies (1)");
    ASSERT_TRUE(browser->wait_for("document.getElementById('content').textContent.includes('View Games')"));
    ASSERT_TRUE(browser->click_attribute("button", "data-lobby", "0")) << "the default lobby";
    ASSERT_TRUE(browser->wait_for("document.getElementById('content').textContent.includes('Inspect')"));
    EXPECT_NE(content_text().find(room_id), std::string::npos);
    // Opening a room leads to two requests, one for the room and one for its actors, and both
    // paths are checked below.
    ASSERT_TRUE(browser->click_attribute("button", "data-game", room_id));
    ASSERT_TRUE(browser->wait_for("document.getElementById('content').textContent.includes('Actors (1)')"));
    const std::string encoded_app =
        browser->eval("encodeURIComponent(" + nlohmann::json(app_id).dump() + ")");
    const std::string encoded_room =
        browser->eval("encodeURIComponent(" + nlohmann::json(room_id).dump() + ")");
    // The path nests application, lobby and room, each id encoded on its own so that a slash
    // inside an id is not taken for a separator.
    const auto room_path = "/apps/" + encoded_app + "/lobbies/0/games/" + encoded_room;
    EXPECT_TRUE(requested(room_path));
    EXPECT_TRUE(requested(room_path + "/actors"));
    // The room's creator is its first actor and gets number 1, which is also the value used to
    // open the actor below.
    EXPECT_NE(content_text().find(user + " (ID: 1)"), std::string::npos) << content_text();
    EXPECT_NE(content_text().find("(complexity: "), std::string::npos);
    ASSERT_TRUE(browser->click_attribute("button", "data-actor", "1"));
    // This player subscribed to no further group, so 0 stands alone in the list.
    ASSERT_TRUE(browser->wait_for("document.getElementById('content').textContent.includes('Groups:[0]')"));
    EXPECT_TRUE(requested(room_path + "/actors/1"));
    EXPECT_NE(content_text().find("Peer ID: "), std::string::npos);
    browser->screenshot(screenshot_path("binary_room.png"));
    EXPECT_EQ(browser->eval("document.querySelectorAll('img, b, i, script:not([src])').length"), 1);
    browser->pump_for(std::chrono::milliseconds(200));
    check_requests();
    EXPECT_TRUE(browser->dialogs().empty()) << browser->dialogs().front();
}

TEST_F(AdminPages, MetricsPage) {
    browser->navigate(origin + "/stats");
    EXPECT_EQ(browser->eval("document.title"), "Server Performance Metrics");
    // The placeholder is there until the first sample arrives, which is why later steps can wait
    // for a unit suffix.
    EXPECT_EQ(browser->eval("document.getElementById('current').textContent"), "--");

    // 49 ms is refused and nothing starts.
    browser->eval("document.getElementById('window').value = '49'");
    click("button", "Start Monitor");
    browser->pump_for(std::chrono::milliseconds(200));
    // The count must be exactly 1 before index 0 is read; it also shows that the refusal produced
    // a single alert.
    ASSERT_EQ(browser->dialogs().size(), 1u);
    EXPECT_EQ(browser->dialogs()[0], "Please enter a valid duration (minimum 50ms).");
    // A stop button that is still disabled shows that the refused value did not start the monitor.
    EXPECT_EQ(browser->eval("document.getElementById('stop').disabled"), true);

    // 50 ms starts, busy time with the average by default.
    browser->eval("document.getElementById('window').value = '50'");
    click("button", "Start Monitor");
    // The doubled backslash passes the escape on to JavaScript, which turns it into the micro
    // sign, so the C++ source stays plain ASCII.
    ASSERT_TRUE(browser->wait_for("document.getElementById('current').textContent.endsWith(' \\u00b5s')"));
    // The path carries the source, the aggregation and the window in milliseconds, in that order.
    EXPECT_TRUE(requested("/stats/busy_time/avg/50"));
    EXPECT_EQ(browser->eval("document.getElementById('start').disabled"), true);
    EXPECT_EQ(browser->eval("document.getElementById('chart-title').textContent"),
              "Busy Time (Microseconds)");
    // 4000 ms hold 80 windows of 50 ms, well over the 50 points kept, so the chart is full and has
    // dropped old points by the time it is counted.
    browser->pump_for(std::chrono::milliseconds(4000));
    EXPECT_EQ(browser->eval("points.length"), 50) << "the chart keeps the newest 50 points";
    browser->screenshot(screenshot_path("metrics_busy.png"));
    click("button", "Stop");
    EXPECT_EQ(browser->eval("document.getElementById('start').disabled"), false);

    // Load with the minimum asks busy time's minimum and idle time's maximum.
    browser->eval(
        "document.getElementById('source').value = 'load'; document.getElementById('aggregation').value = "
        "'min'");
    click("button", "Start Monitor");
    ASSERT_TRUE(browser->wait_for("document.getElementById('current').textContent.endsWith(' %')"));
    EXPECT_TRUE(requested("/stats/busy_time/min/50"));
    EXPECT_TRUE(requested("/stats/idle_time/max/50"));
    // The wait above would also accept "NaN %", which ends in the same suffix. The pattern demands
    // digits, a dot and two decimals, as in "0.42 %".
    EXPECT_EQ(browser->eval("/^[0-9]+\\.[0-9]{2} %$/.test(document.getElementById('current').textContent)"),
              true);
    EXPECT_EQ(browser->eval("document.getElementById('chart-title').textContent"),
              "Server Load (Percentage)");
    browser->pump_for(std::chrono::milliseconds(500));
    browser->screenshot(screenshot_path("metrics_load.png"));
    click("button", "Stop");
    // Requests already on their way are answered before they are judged.
    browser->pump_for(std::chrono::milliseconds(500));
    check_requests();
}

}  // namespace

namespace {

// The pages over a populated server: until the master and game servers seat clients over the
// network, the rooms are made in this process (the same objects those handlers fill) and the
// server is ticked here while the browser waits. Every name holds markup and the characters that
// break a path: '/', '?', '#', '%', '+'.
struct PopulatedPages : ::testing::Test {
    std::unique_ptr<support::RoomWorld> world;
    std::unique_ptr<Chromium> browser;
    TempDir profile;
    std::string origin;
    const std::string app_id = "app/?#%+ " + markup;
    const std::string lobby_name = "lobby/?#%+<script>window.__probe=3</script>";
    const std::string room_id = "room/?#%+ " + markup;
    const std::string user = "<b>bob</b>/?#%+\"'";
    std::shared_ptr<server::App> app;
    std::shared_ptr<server::Lobby> lobby;
    std::shared_ptr<server::Game> room;
    std::shared_ptr<server::Game> second;
    std::shared_ptr<server::Peer> bob;
    // Filled by seat() and used later to build the actor's path and label, so the test does not
    // depend on a fixed number.
    std::int32_t bob_actor = 0;

    void SetUp() override {
        if (!Chromium::available()) {
            GTEST_SKIP() << "no /usr/bin/chromium";
        }
        auto config = support::room_config();
        // Port 0 lets the system choose a free port; the real number is read back from the HTTP
        // server once the world exists.
        config.HTTP = server::HttpServerConfig{true, "127.0.0.1", 0};
        world = std::make_unique<support::RoomWorld>(config);
        origin = "http://127.0.0.1:" + std::to_string(world->manager->http_server->local_port());
        app = world->app(app_id, "1.0<i>");
        lobby = world->lobby(app, lobby_name, 1);
        // The result may hold no room, so it is checked before it is dereferenced.
        auto made = lobby->create_game(room_id, support::room_server_address, false);
        ASSERT_TRUE(made.has_value());
        room = *made;
        // Set by hand because no client request creates this room. The second room stays without
        // the flag, and the games view still lists both.
        room->created = true;
        // One property has a string key and one a byte key whose value is a list of strings, so
        // text nested in an array is shown as well.
        room->set_properties(
            support::table({{tavix::ser::Value(markup), tavix::ser::Value(markup)},
                            {support::byte_key(250), tavix::ser::Value(std::vector<std::string>{markup})}}));
        auto other = lobby->create_game("aaa", support::room_server_address, false);
        ASSERT_TRUE(other.has_value());
        second = *other;
        bob = world->connect(user, app);
        // The actor exists only after seating, so its properties and groups are set after this
        // call.
        bob_actor = world->seat(*room, bob);
        auto* actor = room->find_actor(bob_actor);
        actor->props = support::table({{tavix::ser::Value("note"), tavix::ser::Value(markup)}});
        // Adds group 3 to the group 0 that the actor already has; the room view is expected to
        // show both.
        actor->interest_groups.set(3);
        browser = std::make_unique<Chromium>(profile.path());
        browser->on_wait = [this] { world->manager->tick(); };
    }
    // The browser goes first, since its hook calls into the world. This also runs after a skipped
    // SetUp, where the pointers are all empty and resetting them does nothing.
    void TearDown() override {
        browser.reset();
        // What the test holds goes before the manager it refers to.
        bob.reset();
        room.reset();
        second.reset();
        lobby.reset();
        app.reset();
        world.reset();
    }

    void click_data(const std::string& selector, const std::string& attribute, const std::string& value) {
        ASSERT_TRUE(browser->click_attribute(selector, attribute, value))
            << selector << " " << attribute << "=" << value;
    }
    void click_text(const std::string& selector, const std::string& text) {
        ASSERT_TRUE(browser->click_text(selector, text)) << selector << " " << text;
    }
    // Waits for the text instead of testing once, and returns false if it does not appear. It can
    // therefore follow a click directly.
    bool content_has(const std::string& text) {
        return browser->wait_for("document.getElementById('content').textContent.includes(" +
                                 nlohmann::json(text).dump() + ")");
    }
    std::string encoded(const std::string& text) {
        return browser->eval("encodeURIComponent(" + nlohmann::json(text).dump() + ")");
    }
    bool requested(const std::string& path) { return browser->requested(origin + path); }
};

TEST_F(PopulatedPages, EveryViewShowsMarkupAsText) {
    browser->navigate(origin + "/");
    ASSERT_TRUE(content_has(app_id));
    click_data(".card", "data-app", app_id);
    ASSERT_TRUE(content_has("Browse lobbies & games"));
    EXPECT_TRUE(requested("/apps/" + encoded(app_id)));
    EXPECT_TRUE(content_has("App: " + app_id));

    click_text(".card .title", "Connections");
    ASSERT_TRUE(content_has("Total: 1 entries"));
    EXPECT_TRUE(content_has(user));
    EXPECT_TRUE(requested("/apps/" + encoded(app_id) + "/connections"));
    browser->screenshot(screenshot_path("populated_app_connections.png"));

    click_text("#breadcrumbs a", "App: " + app_id);
    ASSERT_TRUE(content_has("Browse lobbies & games"));
    click_text(".card .title", "Lobbies (1)");
    ASSERT_TRUE(content_has("View Games"));
    // A lobby's path segment is its name followed directly by the type number given when it was
    // made, here 1.
    const std::string segment = lobby_name + "1";
    click_data("button", "data-lobby", segment);
    ASSERT_TRUE(content_has("Lobby " + segment + " - Games"));
    EXPECT_TRUE(requested("/apps/" + encoded(app_id) + "/lobbies/" + encoded(segment) + "/games"));
    EXPECT_TRUE(content_has(room_id));
    browser->screenshot(screenshot_path("populated_games.png"));
    // Sorting: the first click on a header sorts descending, the next flips it.
    const std::string first_id = "document.querySelector('tbody tr td').textContent";
    click_text("th", "ID");
    // The room id starts with 'r' and the other room is "aaa", so descending order puts the room
    // id first.
    EXPECT_EQ(browser->eval(first_id), room_id);
    click_text("th", "ID");
    EXPECT_EQ(browser->eval(first_id), "aaa");
    // Save JSON downloads the view's last reply, indented by two spaces.
    const std::string downloads = profile.path() + "/downloads";
    // The directory must exist before the loop below, because directory_iterator throws on a
    // missing path.
    std::filesystem::create_directories(downloads);
    browser->call("Browser.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", downloads}}, true);
    click_text("button", "Save JSON");
    std::string saved;
    // Polls at most 100 times for 50 ms, about five seconds, and ends early once a file with
    // content has been read.
    for (int i = 0; i < 100 && saved.empty(); ++i) {
        browser->pump_for(std::chrono::milliseconds(50));
        for (const auto& file : std::filesystem::directory_iterator(downloads)) {
            const auto name = file.path().filename().string();
            // Chromium keeps an unfinished download under a name with another ending, so the
            // suffix test passes over it.
            if (name.starts_with("export_") && name.ends_with(".json")) {
                saved = tavix::ser::read_whole_file(file.path().string());
            }
        }
    }
    ASSERT_FALSE(saved.empty()) << "no export file";
    EXPECT_EQ(nlohmann::json::parse(saved).size(), 2u);
    // With two-space indentation an array element opens after two spaces and its first key follows
    // after four; compact output would contain no such line breaks.
    EXPECT_NE(saved.find("\n  {\n    \"id\": "), std::string::npos) << saved.substr(0, 80);

    click_data("button", "data-game", room_id);
    ASSERT_TRUE(content_has("Actors (1)"));
    const auto room_path =
        "/apps/" + encoded(app_id) + "/lobbies/" + encoded(segment) + "/games/" + encoded(room_id);
    EXPECT_TRUE(requested(room_path));
    EXPECT_TRUE(requested(room_path + "/actors"));
    EXPECT_TRUE(content_has(user + " (ID: " + std::to_string(bob_actor) + ")"))
        << "the master client by name";
    EXPECT_TRUE(content_has("(complexity: "));

    click_data("button", "data-actor", std::to_string(bob_actor));
    // Group 3 comes from SetUp, and the ascending list shows it after group 0.
    ASSERT_TRUE(content_has("Groups:[0, 3]"));
    EXPECT_TRUE(requested(room_path + "/actors/" + std::to_string(bob_actor)));
    EXPECT_TRUE(content_has("Peer ID: "));
    EXPECT_TRUE(content_has(markup));
    browser->screenshot(screenshot_path("populated_room.png"));

    // Markup stayed text: no element came from a value, nothing ran, nothing was fetched.
    EXPECT_EQ(browser->eval("document.querySelectorAll('img, b, i, script:not([src])').length"), 1);
    EXPECT_EQ(browser->eval("window.__probe === undefined"), true);
    // Lets replies still on their way arrive before each recorded request is judged below.
    browser->pump_for(std::chrono::milliseconds(200));
    for (const auto& r : browser->requests()) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(r.url.rfind(origin + "/", 0), 0u);
        EXPECT_NE(r.url.rfind(origin + "/probe", 0), 0u);
        EXPECT_FALSE(r.failed);
        EXPECT_GE(r.status, 200);
        EXPECT_LT(r.status, 300);
    }
    EXPECT_TRUE(browser->dialogs().empty()) << browser->dialogs().front();
    EXPECT_TRUE(browser->script_errors().empty()) << browser->script_errors().front();
}

}  // namespace
