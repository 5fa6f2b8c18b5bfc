/*
 * Drives the HTTP query interface in process: a path or a batch of steps goes straight to the
 * server object and the JSON that comes back is compared, with no socket in between. GoogleTest
 * builds the populated world anew for each test, so a test may disconnect a peer, drop a room or
 * rewrite properties without touching the next. Live values such as round-trip times, byte counts
 * and footprints are read from the same objects the server reads, while shapes, ids and error
 * texts are fixed literals. Errors reach a direct caller as exceptions, but a batch turns them
 * into an entry of its result.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_server.hpp"
#include "support/room_world.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace {

using nlohmann::json;
using support::byte_key;
using support::table;
using tavix::ser::Value;

// A populated process: two applications, a lobby main of type 1 with a visible and an invisible
// room, actors with and without connections, an anonymous connection and one of another app.
struct ApiFixture : ::testing::Test {
    // Members initialise in declaration order and each builds on earlier ones: the server needs
    // the world's manager, and make_room uses main1, so the lobby has to stay above both rooms.
    support::RoomWorld world;
    server::HttpServer http{*world.manager};
    std::shared_ptr<server::App> app = world.app("app", "1.0");
    std::shared_ptr<server::App> other = world.app("other", "2.0");
    std::shared_ptr<server::Lobby> main1 = world.lobby(app, "main", 1);
    std::shared_ptr<server::Game> room = make_room("r1");
    std::shared_ptr<server::Game> hidden = make_room("hidden");
    // The order of these four connections fixes their place in the listing, their peer ids and
    // their ports: alice is entry 0 with peer id 1 on port 40001, bob entry 1 with id 2 on 40002,
    // then anonymous and carol. Reordering them breaks the literals below.
    std::shared_ptr<server::Peer> alice = world.connect("alice", app);
    std::shared_ptr<server::Peer> bob = world.connect("bob", app);
    std::shared_ptr<server::Peer> anonymous = world.connect_anonymous();
    std::shared_ptr<server::Peer> carol = world.connect("carol", other);
    std::int32_t alice_actor = 0;
    std::int32_t bob_actor = 0;

    ApiFixture() {
        // Key 250 names the properties the lobby may show, which is why "color" turns up in
        // lobby_props; key 255 becomes max_players. The hidden room sets neither and so reports 0
        // players allowed and no custom property.
        room->set_properties(table({{Value("color"), Value("red")},
                                    {byte_key(250), Value(std::vector<std::string>{"color"})},
                                    {byte_key(255), byte_key(4)}}));
        hidden->set_properties(table({{byte_key(254), Value(false)}}));
        alice_actor = world.seat(*room, alice);
        bob_actor = world.seat(*room, bob);
        room->find_actor(bob_actor)->props = table({{Value("skin"), Value("blue")}});
        // Group 3 is a bit position; it shows as the fourth digit from the right in the actor's
        // interest_groups text.
        room->find_actor(bob_actor)->interest_groups.set(3);
        for (auto* peer : {alice.get(), bob.get(), carol.get()}) {
            // A recognisable prefix lets one text search over all answers find any token. The
            // anonymous connection is not in the loop because it has not authenticated.
            peer->persistent->token = "TOKEN-" + peer->persistent->user_id + "-SECRET";
        }
    }

    // Throws where a test would use ASSERT, because it returns a value and runs while members are
    // still being initialised. The fixture or the test must keep the returned pointer, since a
    // room whose owners are gone drops out of the lobby's listing.
    std::shared_ptr<server::Game> make_room(const std::string& id) {
        auto result = main1->create_game(id, support::room_server_address, false);
        if (!result) {
            throw std::runtime_error("room refused");
        }
        (*result)->created = true;
        return *result;
    }
    // Compares as text, so number formats and the alphabetical key order of nlohmann::json are
    // checked too. Exceptions from the router pass through.
    std::string api(const std::string& path) { return server::dump_json(http.handle_api(path)); }
};

TEST_F(ApiFixture, Connections) {
    const auto listing = http.handle_api("/connections");
    // Every connection counts here, authenticated or not, and of whichever app.
    ASSERT_EQ(listing.size(), 4u);
    const auto& transport = *alice->rudp_peer;
    const json alice_entry = {
        {"address", transport.remote.to_string()},
        {"peer_id", 1},
        {"state", 2},
        {"stats",
         {{"rtt", transport.rtt},
          {"rtt_var", transport.rtt_var},
          {"bytes_in", transport.bytes_in},
          {"bytes_out", transport.bytes_out},
          {"packet_loss_crc", 0},
          {"packet_loss_challenge", 0}}},
        {"auth", {{"user_id", "alice"}, {"app_id", "app"}, {"app_ver", "1.0"}}},
    };
    // Equality of the whole object also fails on an additional field, not just on a wrong value.
    EXPECT_EQ(listing[0], alice_entry);
    EXPECT_EQ(listing[0]["address"], "127.0.0.1:40001");
    EXPECT_FALSE(listing[2].contains("auth")) << "not authenticated";
    EXPECT_EQ(listing[3]["auth"]["app_id"], "other");

    // An ended connection stays listed with its state until its removal runs.
    anonymous->rudp_peer->disconnect(false);
    const auto after = http.handle_api("/connections");
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[2]["state"], 0);

    // Only authenticated connections of the app, whatever their version.
    const auto app_conns = http.handle_api("/apps/app/connections");
    // Anonymous has no app and carol belongs to "other", which leaves alice and bob.
    ASSERT_EQ(app_conns.size(), 2u);
    // This entry is flatter than the one under /connections: user_id stands at the top, a single
    // packet_loss replaces the two counters, and state and bytes_in are absent.
    EXPECT_EQ(server::dump_json(app_conns[1]),
              R"({"address":"127.0.0.1:40002","peer_id":2,"stats":{"bytes_out":)" +
                  std::to_string(bob->rudp_peer->bytes_out) + R"(,"packet_loss":0,"rtt":)" +
                  std::to_string(bob->rudp_peer->rtt) + R"(},"user_id":"bob"})");
}

TEST_F(ApiFixture, AppsLobbiesAndRooms) {
    // In the registry's order, whatever it is.
    const auto apps = http.handle_api("/apps");
    ASSERT_EQ(apps.size(), 2u);
    const json app_entry = json::parse(R"({"id":"app","lobbies_count":1,"version":"1.0"})");
    const json other_entry = json::parse(R"({"id":"other","lobbies_count":0,"version":"2.0"})");
    EXPECT_TRUE((apps[0] == app_entry && apps[1] == other_entry) ||
                (apps[0] == other_entry && apps[1] == app_entry))
        << apps;
    EXPECT_EQ(api("/apps/app"), R"({"id":"app","lobbies_count":1,"version":"1.0"})");
    EXPECT_EQ(api("/apps/other/lobbies"), "[]");
    // The listed name is the lobby's name followed by its type, "main" and 1 giving "main1", and
    // paths must use that form. The two peers are alice and bob, both in r1.
    EXPECT_EQ(api("/apps/app/lobbies"), R"([{"games_count":2,"name":"main1","peer_count":2,"type":1}])");
    // The invisible room is listed as well, only flagged. Key 252 carries the player count, 2 and
    // 0 here.
    EXPECT_EQ(
        api("/apps/app/lobbies/main1/games"),
        R"([{"id":"r1","is_open":true,"is_visible":true,"lobby_props":{"252":2,"253":true,"255":4,"color":"red"},)"
        R"("max_players":4,"player_count":2},)"
        R"({"id":"hidden","is_open":true,"is_visible":false,"lobby_props":{"252":0,"253":true,"255":0},)"
        R"("max_players":0,"player_count":0}])");
    // Measured now, with the limits the route uses, so the expected text does not depend on how
    // large a value is in memory.
    const auto footprint = room->measure_footprint({1'000'000, 50'000});
    const std::string detail =
        R"({"empty_room_ttl":0,"expected_users":[],"flags":3,"footprint":{"bytes":)" +
        std::to_string(footprint.bytes) + R"(,"complexity":)" + std::to_string(footprint.complexity) +
        R"(,"measurement_limit_exceeded":false},"full_props":{"245":0,"246":0,"248":1,"250":["color"],)"
        R"("252":2,"253":true,"254":true,"255":4,"color":"red"},"id":"r1","master_client_id":1,"player_ttl":0})";
    EXPECT_EQ(api("/apps/app/games/r1"), detail);
    // Under any lobby segment, even one that does not exist, the room of the app answers.
    EXPECT_EQ(api("/apps/app/lobbies/anything/games/r1"), detail);
    // Actors come in the order they were seated.
    EXPECT_EQ(api("/apps/app/games/r1/actors"), R"([{"actor_id":)" + std::to_string(alice_actor) +
                                                    R"(,"user_id":"alice"},{"actor_id":)" +
                                                    std::to_string(bob_actor) + R"(,"user_id":"bob"}])");
    // The groups are 256 digits with the highest first: 252 zeros, then 1001. The left 1 is group
    // 3 from the fixture; the last is group 0, which is set without the fixture asking.
    EXPECT_EQ(api("/apps/app/games/r1/actors/" + std::to_string(bob_actor)),
              R"({"actor_id":)" + std::to_string(bob_actor) + R"(,"connection_info":{"peer_id":2,"rtt":)" +
                  std::to_string(bob->rudp_peer->rtt) + R"(,"user_id":"bob"},"interest_groups":")" +
                  std::string(252, '0') + R"(1001","props":{"skin":"blue"}})");
    // Trailing text after the digits is ignored; a text that is no number looks up actor 0.
    EXPECT_EQ(http.handle_api("/apps/app/games/r1/actors/" + std::to_string(bob_actor) + "x")["actor_id"],
              bob_actor);

    // A lobby whose rooms are all gone lists nothing; its entries still count.
    room.reset();
    // The fixture held the last owning pointers, so both rooms end here even though alice and bob
    // are still connected.
    hidden.reset();
    EXPECT_EQ(api("/apps/app/lobbies/main1/games"), "[]");
}

// The footprint is measured with fixed limits, not the App's: past 1,000,000 bytes or 50,000
// complexity the measurement stops and says so, with the counts it reached.
TEST_F(ApiFixture, FootprintPastTheFixedLimits) {
    // With 20,000 elements, a limit is passed once each costs more than 50 bytes or more than 2.5
    // units of complexity; either one is enough.
    std::vector<Value> many(20'000, Value(1));
    room->set_properties(table({{Value("big"), Value(many)}}));
    const auto detail = http.handle_api("/apps/app/games/r1");
    EXPECT_EQ(detail["footprint"]["measurement_limit_exceeded"], true);
    EXPECT_TRUE(detail["footprint"]["bytes"].get<std::uint64_t>() > 1'000'000u ||
                detail["footprint"]["complexity"].get<std::uint64_t>() > 50'000u);
    // A second measurement with the same limits has to stop at the same point, so the partial
    // counts must match exactly.
    const auto fixed = room->measure_footprint({1'000'000, 50'000});
    EXPECT_EQ(detail["footprint"]["bytes"], fixed.bytes);
    EXPECT_EQ(detail["footprint"]["complexity"], fixed.complexity);
    EXPECT_EQ(http.handle_api("/apps/app/lobbies/main1/games")[0]["id"], "r1") << "other routes still answer";
}

// Actors without a connection, or without persistent data, have no connection_info; their user id
// falls back on an exposed property under the one-byte key, then under the 32-bit key.
TEST_F(ApiFixture, ActorsWithoutConnection) {
    // This peer has persistent data but no transport, and is seated third, hence index 2 in the
    // actor listings below.
    auto ghost = std::make_shared<server::Peer>();
    ghost->persistent = server::make_persistent_peer();
    ghost->persistent->user_id = "ghost";
    const auto ghost_actor = world.seat(*room, ghost);
    // Id 0 belongs to no actor: it is what a segment without digits is read as, and that lookup
    // fails.
    ASSERT_NE(ghost_actor, 0);
    // The actor does not keep its peer alive, so "ghost" can no longer be reached and the user id
    // below is empty.
    ghost.reset();
    auto* actor = room->find_actor(ghost_actor);
    const auto path = "/apps/app/games/r1/actors/" + std::to_string(ghost_actor);
    EXPECT_FALSE(http.handle_api(path).contains("connection_info"));
    EXPECT_EQ(http.handle_api("/apps/app/games/r1/actors")[2]["user_id"], "");
    // A 32-bit 253 and a one-byte 253 are different keys in the table, so both can be present at
    // once, and then the one-byte key wins.
    actor->props = table({{Value(253), Value("wide")}});
    EXPECT_EQ(http.handle_api("/apps/app/games/r1/actors")[2]["user_id"], "wide");
    actor->props = table({{Value(253), Value("wide")}, {byte_key(253), Value("exposed")}});
    EXPECT_EQ(http.handle_api("/apps/app/games/r1/actors")[2]["user_id"], "exposed");

    // Bob's transport is still there; losing the persistent data alone is enough to drop
    // connection_info.
    bob->persistent.reset();
    EXPECT_FALSE(http.handle_api("/apps/app/games/r1/actors/" + std::to_string(bob_actor))
                     .contains("connection_info"));
}

// Every error as path → exception type and text, in the router's order of checks.
TEST_F(ApiFixture, Errors) {
    // The first stands for std::out_of_range, the second for std::invalid_argument.
    enum Kind { not_found, invalid };
    struct Case {
        std::string path;
        Kind kind;
        std::string text;
    };
    const std::string format = "Invalid stats request format. Expected: /stats/{metric}/{type}/{duration_ms}";
    // Paths with several faults show which check comes first. For stats the duration precedes the
    // metric and the metric the type: "wait_time/mean/x" reports the duration,
    // "wait_time/mean/1000" the metric. 4294967296 is 2^32, one past the largest unsigned 32-bit
    // value. Under /apps the app is looked up before the rest of the path is judged, and a room
    // before whatever follows its id.
    const Case cases[] = {
        {"", not_found, "Endpoint not found"},
        {"/", not_found, "Endpoint not found"},
        {"/connections/", not_found, "Endpoint not found"},
        {"/Apps", not_found, "Endpoint not found"},
        {"/%41pps", not_found, "Endpoint not found"},
        {"/stats", not_found, format},
        {"/stats/busy_time/avg", not_found, format},
        {"/stats/wait_time/mean/x", invalid, "Invalid duration parameter"},
        {"/stats/busy_time/avg/-5", invalid, "Invalid duration parameter"},
        {"/stats/busy_time/avg/", invalid, "Invalid duration parameter"},
        {"/stats/busy_time/avg/4294967296", invalid, "Invalid duration parameter"},
        {"/stats/wait_time/mean/1000", invalid, "Unknown metric. Expected: busy_time, idle_time"},
        {"/stats/idle_time/mean/1000", not_found, "Unknown metric type. Available: min, avg, max"},
        {"/apps/", not_found, "App not found"},
        {"/apps/new", not_found, "App not found"},
        {"/apps/new/games/r1/players", not_found, "App not found"},
        {"/apps/app/games", not_found, "Endpoint not found"},
        {"/apps/app/games/nope", not_found, "Game ID not found"},
        {"/apps/app/games/nope/actors", not_found, "Game ID not found"},
        {"/apps/app/games/nope/x/y/z", not_found, "Game ID not found"},
        {"/apps/app/games/r1/players", not_found, "Endpoint not found"},
        {"/apps/app/games/r1/actors/abc", not_found, "Actor ID not found"},
        {"/apps/app/games/r1/actors/99", not_found, "Actor ID not found"},
        {"/apps/app/lobbies/main1", not_found, "Endpoint not found"},
        {"/apps/app/lobbies/main0", not_found, "Lobby name invalid"},
        {"/apps/app/lobbies/main0/games", not_found, "Lobby name invalid"},
        {"/apps/app/lobbies//games", not_found, "Lobby name invalid"},
        {"/apps/app/lobbies/main1/rooms", not_found, "Endpoint not found"},
        {"/apps/app/connections/x", not_found, "Endpoint not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            http.handle_api(c.path);
            // Not fatal, so the remaining rows still run. The two exception types are siblings, so
            // neither handler can catch the other's error.
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(c.kind, not_found);
            EXPECT_EQ(e.what(), c.text);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.kind, invalid);
            EXPECT_EQ(e.what(), c.text);
        }
    }
    // Looking up creates nothing.
    EXPECT_EQ(http.handle_api("/apps").size(), 2u);
    // Still only main1: asking for "main0" or an empty lobby name added none.
    EXPECT_EQ(app->lobbies.size(), 1u);
    EXPECT_FALSE(server::App::find(*world.manager, "new", ""));
}

// Segments are decoded after the path is cut, so an encoded '/' stays in its room id; batches
// encode what they insert, so such ids reach their rooms.
TEST_F(ApiFixture, IdsHoldingReservedCharacters) {
    // Rooms "a/actors" and "a" give both readings of the path a target: %2F selects the first,
    // while a plain slash asks for the actors of the second, which has none.
    auto slash = make_room("a/actors");
    auto plus = make_room("b+c%d e");
    auto a = make_room("a");
    EXPECT_EQ(http.handle_api("/apps/app/games/a%2Factors")["id"], "a/actors");
    EXPECT_EQ(http.handle_api("/apps/app/games/a/actors"), json::array());
    // In a segment %2B gives '+', %25 gives '%' and a bare '+' gives a space.
    EXPECT_EQ(http.handle_api("/apps/app/games/b%2Bc%25d+e")["id"], "b+c%d e");

    // The star takes the id of each room in step 0, so step 1 runs once per room, five times here.
    const auto result = http.handle_batch(json::parse(
        R"({"steps":[{"path":"/apps/app/lobbies/main1/games"},{"path":"/apps/app/games/{$steps/0/*/id}"}]})"));
    ASSERT_EQ(result.size(), 2u);
    ASSERT_TRUE(result[1].contains("body")) << result[1].dump();
    std::vector<std::string> ids;
    for (const auto& detail : result[1]["body"]) {
        ids.push_back(detail["id"]);
    }
    // Results keep the order of the listing. An id inserted unencoded would have sent "a/actors"
    // to the actor list of "a".
    EXPECT_EQ(ids, (std::vector<std::string>{"r1", "hidden", "a/actors", "b+c%d e", "a"}));
}

TEST_F(ApiFixture, BatchOverApps) {
    world.app("third", "1");
    auto third = server::App::find(*world.manager, "third", "1");
    const auto result = http.handle_batch(json::parse(
        R"({"steps":[{"path":"/apps"},{"path":"/apps/{$steps/0/0/id}/lobbies"},{"path":"/apps/{$steps/0/*/id}"},)"
        R"({"path":"/apps/nope"}]})"));
    // A failing step keeps its place in the result and does not stop the batch.
    ASSERT_EQ(result.size(), 4u);
    const std::string first = result[0]["body"][0]["id"];
    EXPECT_EQ(result[1]["body"], http.handle_api("/apps/" + first + "/lobbies"));
    // Three results, none of them arrays: the body lists them, not wrapped further.
    EXPECT_EQ(result[2]["body"], http.handle_api("/apps"));
    // Steps count from 0. The batch reports 500 even though the direct call throws the not-found
    // type.
    EXPECT_EQ(server::dump_json(result[3]), R"({"error":"App not found","status":500,"step":3})");
}

// Text that is not UTF-8 in a property or a user id shows as U+FFFD; the listing still answers.
TEST_F(ApiFixture, InvalidUtf8IsReplaced) {
    // The byte 0xFF never occurs in UTF-8. The name "bad" is not in the lobby's list, but the room
    // detail shows all properties.
    room->set_properties(table({{Value("bad"), Value(std::string("x\xFFy"))}}));
    // 0xC3 opens a two-byte sequence that the string ends without completing; it becomes a single
    // U+FFFD, the bytes EF BF BD.
    alice->persistent->user_id = "al\xC3";
    // Plain dump() of nlohmann::json throws on such text by default, so answers have to be written
    // through dump_json.
    const auto detail = server::dump_json(http.handle_api("/apps/app/games/r1"));
    EXPECT_NE(detail.find("\"bad\":\"x\xEF\xBF\xBDy\""), std::string::npos) << detail;
    const auto actors = server::dump_json(http.handle_api("/apps/app/games/r1/actors"));
    EXPECT_NE(actors.find("\"al\xEF\xBF\xBD\""), std::string::npos) << actors;
}

// No answer shows a token given to a client.
TEST_F(ApiFixture, NoAnswerHoldsAToken) {
    std::string all;
    for (const std::string path :
         {"/connections", "/apps", "/apps/app", "/apps/app/connections", "/apps/other/connections",
          "/apps/app/lobbies", "/apps/app/lobbies/main1/games", "/apps/app/games/r1",
          "/apps/app/games/r1/actors"}) {
        all += api(path);
    }
    all += api("/apps/app/games/r1/actors/" + std::to_string(alice_actor));
    // A batch pastes values from earlier answers into later paths, so its results are searched
    // too. The last step uses alice's peer id, 1, as an actor id.
    all += server::dump_json(http.handle_batch(json::parse(
        R"({"steps":[{"path":"/connections"},{"path":"/apps/{$steps/0/*/auth/app_id}/connections"},)"
        R"({"path":"/apps/app/games/r1/actors/{$steps/0/0/peer_id}"}]})")));
    EXPECT_EQ(all.find("TOKEN-"), std::string::npos) << all;
    // Shows that the search ran over real answers; empty ones would pass the line above as well.
    EXPECT_NE(all.find("alice"), std::string::npos);
}

}  // namespace
