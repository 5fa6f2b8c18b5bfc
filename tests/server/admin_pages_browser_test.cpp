#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/chromium.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_client.hpp"

namespace {

using support::Chromium;
using support::ServerProcess;
using support::TempDir;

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
    TempDir dir;
    TempDir profile;
    std::uint16_t http_port = support::free_tcp_port();
    std::uint16_t udp_port = support::free_udp_port();
    std::unique_ptr<ServerProcess> process;
    std::unique_ptr<Chromium> browser;
    std::string origin = "http://127.0.0.1:" + std::to_string(http_port);

    void SetUp() override {
        if (!Chromium::available()) {
            GTEST_SKIP() << "no /usr/bin/chromium";
        }
        dir.write("config.yml", "NoBanner: true\nHTTP:\n  enabled: true\n  address: 127.0.0.1\n  port: " +
                                    std::to_string(http_port) +
                                    "\nServers:\n  NameServer:\n    - port: " + std::to_string(udp_port) +
                                    "\n      external_address: 127.0.0.1:" + std::to_string(udp_port) + "\n");
        process = std::make_unique<ServerProcess>(dir.path());
        ASSERT_TRUE(process->wait_for_output("Listening on http://127.0.0.1:" + std::to_string(http_port)));
        browser = std::make_unique<Chromium>(profile.path());
    }

    // Clicks the first element matching `selector` whose text is `text`.
    void click(const std::string& selector, const std::string& text) {
        const auto found = browser->eval(
            "(() => { const e = [...document.querySelectorAll(" + nlohmann::json(selector).dump() +
            ")].find(x => x.textContent.trim() === " + nlohmann::json(text).dump() +
            "); if (e) e.click(); return !!e; })()");
        ASSERT_EQ(found, true) << selector << " " << text;
    }
    std::string content_text() { return browser->eval("document.getElementById('content').textContent"); }

    // Every request stayed on our origin, none fetched the probe, none failed, and the script ran
    // without errors; API requests other than `allowed_errors` answered 2xx.
    void check_requests(const std::vector<std::string>& allowed_errors = {}) {
        for (const auto& r : browser->requests()) {
            SCOPED_TRACE(r.url);
            EXPECT_EQ(r.url.rfind(origin + "/", 0), 0u);
            EXPECT_NE(r.url.rfind(origin + "/probe", 0), 0u);
            EXPECT_FALSE(r.failed);
            const bool allowed =
                std::find(allowed_errors.begin(), allowed_errors.end(), r.url) != allowed_errors.end();
            if (!allowed) {
                EXPECT_GE(r.status, 200);
                EXPECT_LT(r.status, 300);
            }
        }
        EXPECT_TRUE(browser->script_errors().empty()) << browser->script_errors().front();
        EXPECT_EQ(browser->eval("window.__probe === undefined"), true);
    }
    bool requested(const std::string& path) {
        for (const auto& r : browser->requests()) {
            if (r.url == origin + path) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(AdminPages, DashboardViews) {
    support::TestClient client;
    ASSERT_TRUE(client.connect(udp_port));

    browser->navigate(origin + "/");
    ASSERT_TRUE(
        browser->wait_for("document.getElementById('content').textContent.includes('Server Overview')"));
    EXPECT_EQ(browser->eval("document.title"), "Tavix Server Monitor");
    EXPECT_NE(content_text().find("No applications found."), std::string::npos);
    EXPECT_EQ(browser->eval("getComputedStyle(document.body).fontSize"), "14px") << "the stylesheet applies";
    browser->screenshot(screenshot_path("dashboard_home.png"));

    client.pump();
    click("button", "View All Connections");
    ASSERT_TRUE(browser->wait_for("document.getElementById('content').textContent.includes('Total: ')"));
    EXPECT_TRUE(requested("/connections"));
    EXPECT_NE(content_text().find("Global Connections"), std::string::npos);
    EXPECT_NE(content_text().find("Total: 1 entries"), std::string::npos) << content_text();
    EXPECT_NE(content_text().find("127.0.0.1:"), std::string::npos);
    EXPECT_NE(content_text().find("Connected"), std::string::npos);
    // The filter hides rows with no matching cell.
    browser->eval(
        "(() => { const f = document.querySelector('input[placeholder=\"Filter...\"]'); f.value = 'zzz'; "
        "f.dispatchEvent(new Event('input')); })()");
    EXPECT_EQ(
        browser->eval(
            "[...document.querySelectorAll('tbody tr')].filter(r => r.style.display !== 'none').length"),
        0);
    browser->screenshot(screenshot_path("dashboard_connections.png"));

    click("#breadcrumbs a", "Home");
    ASSERT_TRUE(
        browser->wait_for("document.getElementById('content').textContent.includes('Server Overview')"));

    // An application view for an id holding markup and every reserved character: the request
    // carries it encoded as one segment, the page shows it as text, the 404 becomes the alert.
    const std::string app_id = "a/b?c#d%e+f " + markup;
    browser->eval("go({ view: 'app', app: " + nlohmann::json(app_id).dump() + " })");
    browser->pump_for(std::chrono::milliseconds(500));
    std::string encoded =
        browser->eval("'/apps/' + encodeURIComponent(" + nlohmann::json(app_id).dump() + ")");
    EXPECT_TRUE(requested(encoded)) << encoded;
    ASSERT_FALSE(browser->dialogs().empty());
    EXPECT_EQ(browser->dialogs().back(), "API Error: Not Found");
    EXPECT_EQ(browser->eval("document.getElementById('breadcrumbs').textContent.includes(" +
                            nlohmann::json("App: " + app_id).dump() + ")"),
              true);
    EXPECT_EQ(browser->eval("document.querySelectorAll('img, script:not([src])').length"), 1)
        << "only our own script";

    click("button", "Refresh");
    browser->pump_for(std::chrono::milliseconds(300));
    check_requests({origin + encoded});
    browser->screenshot(screenshot_path("dashboard_app_error.png"));
}

TEST_F(AdminPages, MetricsPage) {
    browser->navigate(origin + "/stats");
    EXPECT_EQ(browser->eval("document.title"), "Server Performance Metrics");
    EXPECT_EQ(browser->eval("document.getElementById('current').textContent"), "--");

    // 49 ms is refused and nothing starts.
    browser->eval("document.getElementById('window').value = '49'");
    click("button", "Start Monitor");
    browser->pump_for(std::chrono::milliseconds(200));
    ASSERT_EQ(browser->dialogs().size(), 1u);
    EXPECT_EQ(browser->dialogs()[0], "Please enter a valid duration (minimum 50ms).");
    EXPECT_EQ(browser->eval("document.getElementById('stop').disabled"), true);

    // 50 ms starts, busy time with the average by default.
    browser->eval("document.getElementById('window').value = '50'");
    click("button", "Start Monitor");
    ASSERT_TRUE(browser->wait_for("document.getElementById('current').textContent.endsWith(' \\u00b5s')"));
    EXPECT_TRUE(requested("/stats/busy_time/avg/50"));
    EXPECT_EQ(browser->eval("document.getElementById('start').disabled"), true);
    EXPECT_EQ(browser->eval("document.getElementById('chart-title').textContent"),
              "Busy Time (Microseconds)");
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
