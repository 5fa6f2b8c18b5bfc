/*
 * Drives the master server's connection handler through an in-process world with a clock the tests
 * move by hand. A client sends operations by number, and the checks read the responses, the
 * events, the handler's state and the captured log. Reading events takes them out of the client's
 * inbox, so a test drains the first game list before it looks at what a later push brings. A push
 * needs two steps: something is queued by a change in a joined lobby, then the clock passes the
 * interval and a tick runs. Rooms and lobbies live only while something holds them, so dropping
 * the last pointer is how a test deletes one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app.hpp"
#include "handler_masterserver.hpp"
#include "lobby.hpp"
#include "support/master_world.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace {

using support::game_list_of;
using support::MasterWorld;
using tavix::ser::Dictionary;
using tavix::ser::Hashtable;
using tavix::ser::Value;
namespace vi = tavix::ser::value_index;

// The smallest whole number of milliseconds after which a push is due: 5000 is still too early, as
// the interval tests below show.
constexpr std::int64_t push_ms = 5001;

// Fixes the argument's type as unsigned char, so the value travels as a byte. A bare literal such
// as 7 would be an int, and the server tells the wire types apart, as its "got byte" messages
// show.
Value byte(unsigned char b) {
    return Value(b);
}

// Keys must hold strings. Collecting them in a set makes the comparisons independent of the order
// in which the table is walked.
std::set<std::string> ids_of(const Hashtable& table) {
    std::set<std::string> ids;
    for (const auto& [key, value] : table) {
        ids.insert(key.get<vi::string>());
    }
    return ids;
}

// Matches the whole message at info level, so added or missing words in a log line count as not
// logged.
bool logged(const MasterWorld& world, const std::string& text) {
    const auto info = world.logs.messages(spdlog::level::info);
    return std::find(info.begin(), info.end(), text) != info.end();
}

// The entry must hold a table. Size one is part of the rule: an entry that carries other
// properties besides 251 is not a removal.
bool is_removal(const Value& entry) {
    const auto& table = *entry.get<vi::hashtable>();
    return table.size() == 1 && table.at(byte(251)) == Value(true);
}

// ---- authentication ----

struct MasterAuth : ::testing::Test {
    // Googletest builds a new fixture for each test, so clock, connections and stored records
    // start afresh.
    MasterWorld world;
};

TEST_F(MasterAuth, DirectAuthenticationAnswersTokenAndPositionThenLobbyStats) {
    auto& client = world.master();
    client.send(230, {{224, Value("app")}, {220, Value("1.0")}, {225, Value("alice")}});
    auto response = client.response(230);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->return_code, 0);
    EXPECT_EQ(response->parameters.get_or_null(223), Value(0));
    // Only the type is checked, because the token's text is not known beforehand.
    EXPECT_EQ(response->parameters.get_or_null(221).index(), vi::string);
    // No flag 211 was sent, and the statistics still arrive once.
    EXPECT_EQ(client.events(224).size(), 1u);
    EXPECT_EQ(client.peer().persistent->user_id, "alice");
}

TEST_F(MasterAuth, TokenAuthenticationClearsTheRoomIdentityAndIssuesANewToken) {
    auto app = world.app();
    // Held for the whole test, so the record's key names a room that still exists. The cleared key
    // is then the work of the authentication, not of a vanished room.
    auto room = world.room("earlier", app);
    auto record = server::make_persistent_peer();
    record->user_id = "bob";
    record->app = app;
    record->game_key = room->key();
    record->keep_key();
    // Copied now, because the std::move below gives the record away and it can't be read
    // afterwards.
    const std::string old_token = record->token;
    server::store_persistent_peer(*world.manager, std::move(record));

    auto& client = world.master();
    // The token is the only parameter. The user id and app found on the peer afterwards can
    // therefore only come from the stored record.
    client.send(230, {{221, Value(old_token)}});
    auto response = client.response(230);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->return_code, 0);
    EXPECT_EQ(response->parameters.get_or_null(223), Value(0));
    const auto& token = response->parameters.get_or_null(221);
    ASSERT_EQ(token.index(), vi::string);
    EXPECT_NE(token.get<vi::string>(), old_token);
    const auto& kept = *client.peer().persistent;
    EXPECT_EQ(kept.user_id, "bob");
    EXPECT_EQ(kept.app, app);
    // All three parts of the room key are emptied, while the app pointer and the user id checked
    // above survive.
    EXPECT_TRUE(kept.game_key.game_id.empty());
    EXPECT_TRUE(kept.game_key.lobby_name.empty());
    EXPECT_TRUE(kept.game_key.app_id.empty());
    EXPECT_EQ(kept.game, nullptr);
    EXPECT_EQ(client.events(224).size(), 1u);
}

TEST_F(MasterAuth, LobbyStatsFlag) {
    struct Row {
        const char* name;
        std::optional<Value> flag;
        std::size_t events;
    };
    // A missing flag counts as true: one event for absent and true, none for false.
    const Row rows[] = {{"absent", std::nullopt, 1}, {"true", Value(true), 1}, {"false", Value(false), 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto& client = world.master();
        Dictionary parameters{{224, Value("app")}, {220, Value("1.0")}};
        // With nullopt the key is left out altogether, which is a different case from sending
        // false.
        if (row.flag) {
            parameters[211] = *row.flag;
        }
        auto response = client.request(230, parameters);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->return_code, 0);
        EXPECT_EQ(client.events(224).size(), row.events);
    }
}

TEST_F(MasterAuth, ByteLobbyStatsIsRefusedAndLeavesTheConnectionUnauthenticated) {
    // Both opcodes must run the same type check and refuse in the same way.
    for (std::uint8_t opcode : {230, 231}) {
        // The cast makes the trace show a number, since a uint8_t is streamed as a character.
        SCOPED_TRACE(int(opcode));
        auto& client = world.master();
        // A byte 1 is not converted to true; the type has to be bool.
        auto response = client.request(opcode, {{224, Value("app")}, {211, byte(1)}});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->return_code, -2);
        EXPECT_EQ(response->debug_message,
                  "Type mismatch for parameter 'LobbyStats' (wire_key=211): expected bool, got byte.");
        // The refusal leaves no identity behind, and the connection stays open, unlike after the
        // unknown token in the next test.
        EXPECT_EQ(client.peer().persistent, nullptr);
        EXPECT_TRUE(client.events(224).empty());
        // Still served as unauthenticated.
        auto refused = client.request(229);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->debug_message, "Unsupported operation 229");
    }
}

TEST_F(MasterAuth, RefusedAuthenticationDisconnects) {
    auto& client = world.master();
    auto response = client.request(230, {{221, Value("unknown token")}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->return_code, 32753);
    // The response asserted above still reached the client, although the connection is no longer
    // up once the request has been handled.
    EXPECT_NE(client.connection->transport->state, tavix::rudp::RudpConnectionState::connected);
}

TEST_F(MasterAuth, LobbyStatsAreAlignedPerLobby) {
    auto app = world.app();
    auto r1 = world.room("r1", app);
    auto lobby = world.lobby(app, "named", 3);
    auto& client = world.master();
    client.send(230, {{224, Value("app")}, {220, Value("1.0")}});
    auto events = client.events(224);
    ASSERT_EQ(events.size(), 1u);
    const auto& p = events[0].parameters;
    const auto& names = p.get_or_null(213).get<vi::string_array>();
    const auto& types = p.get_or_null(212).get<vi::byte_array>();
    const auto& rooms = p.get_or_null(228).get<vi::int32_array>();
    const auto& players = p.get_or_null(229).get<vi::int32_array>();
    // The four arrays are parallel, with one index per lobby. The sizes are asserted first because
    // the loop uses the index of names in the others.
    ASSERT_EQ(names.size(), 2u);
    ASSERT_EQ(types.size(), 2u);
    ASSERT_EQ(rooms.size(), 2u);
    ASSERT_EQ(players.size(), 2u);
    // Keyed by name so that the test does not depend on the order in which lobbies are reported.
    std::map<std::string, std::pair<int, int>> by_name;
    for (std::size_t i = 0; i < names.size(); ++i) {
        by_name[names[i]] = {types[i], rooms[i]};
    }
    // Room r1 was made without naming a lobby, so it counts for the unnamed lobby of type 0,
    // giving (0, 1). The lobby "named" has type 3 and no room, giving (3, 0).
    EXPECT_EQ(by_name[""], std::make_pair(0, 1));
    EXPECT_EQ(by_name["named"], std::make_pair(3, 0));
}

// ---- lobbies ----

struct MasterLobby : ::testing::Test {
    // Must stay the first member: the initializer of app uses it, and members are destroyed in
    // reverse order, so the rooms and lobbies held below are released before the world goes.
    MasterWorld world;
    std::shared_ptr<server::App> app = world.app();
    // Rooms and lobbies live while something holds them.
    std::vector<std::shared_ptr<server::Game>> rooms;
    std::vector<std::shared_ptr<server::Lobby>> lobbies;

    // The fixture keeps a pointer until the test ends, so a room made here can't be deleted
    // midway. Tests that need a deletion call world.room directly and reset their own pointer.
    std::shared_ptr<server::Game> room(const std::string& id) {
        rooms.push_back(world.room(id, app));
        return rooms.back();
    }
    std::shared_ptr<server::Lobby> lobby(const std::string& name, std::uint8_t type) {
        lobbies.push_back(world.lobby(app, name, type));
        return lobbies.back();
    }
};

TEST_F(MasterLobby, JoinLobbyAnswersThenSendsTheGameList) {
    room("r1");
    auto& client = world.authenticated("u1");
    client.send(229, {{213, Value("")}});
    // Gathers everything into the inbox in order of arrival. Reading through response() and
    // events() would pick messages by code and not show that the answer came first.
    client.collect();
    ASSERT_EQ(client.inbox.size(), 2u);
    ASSERT_EQ(client.inbox[0].index(), tavix::ser::message_kind::operation_response);
    EXPECT_EQ(client.inbox[0].get<tavix::ser::message_kind::operation_response>().opcode, 229);
    ASSERT_EQ(client.inbox[1].index(), tavix::ser::message_kind::event);
    const auto& event = client.inbox[1].get<tavix::ser::message_kind::event>();
    EXPECT_EQ(event.code, 230);
    EXPECT_EQ(ids_of(game_list_of(event.parameters)), std::set<std::string>{"r1"});
    EXPECT_TRUE(logged(world, "Joined lobby: (unnamed)"));
}

TEST_F(MasterLobby, EmptyNameRejoinsTheCurrentLobbyWhateverTheType) {
    auto& client = world.authenticated("u1");
    ASSERT_EQ(client.request(229, {{213, Value("sql")}, {212, byte(3)}})->return_code, 0);
    // Without a name the current lobby wins and the type is ignored. The client stays in "sql"
    // with type 3 although it sent type 0.
    ASSERT_EQ(client.request(229, {{212, byte(0)}})->return_code, 0);
    EXPECT_EQ(client.handler().joined_lobby->lobby->name, "sql");
    EXPECT_EQ(client.handler().joined_lobby->lobby->type, 3);
    // The rejoin sends the full list again, so there is one event for each of the two joins.
    EXPECT_EQ(client.events(230).size(), 2u);
    // Once: leaving and re-entering does not register twice.
    EXPECT_EQ(client.handler().joined_lobby->lobby->listeners.size(), 1u);
}

TEST_F(MasterLobby, EmptyNameWithoutLobbyEntersTheUnnamedLobbyOfTheType) {
    auto& client = world.authenticated("u1");
    // The same request without a current lobby: here the type does count, and it selects the
    // unnamed lobby of type 3.
    ASSERT_EQ(client.request(229, {{212, byte(3)}})->return_code, 0);
    const auto& joined = *client.handler().joined_lobby->lobby;
    EXPECT_EQ(joined.name, "");
    EXPECT_EQ(joined.type, 3);
}

TEST_F(MasterLobby, LobbyTypeOneIsRefusedAndJoinsNothing) {
    auto& client = world.authenticated("u1");
    auto response = client.request(229, {{213, Value("x")}, {212, byte(1)}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->return_code, -2);
    EXPECT_EQ(response->debug_message,
              "Invalid enum value for parameter 'LobbyType' (wire_key=212): value 1 is not valid in Enum.");
    EXPECT_EQ(client.handler().joined_lobby, nullptr);
    EXPECT_TRUE(client.events(230).empty());
    // The type is refused before any lobby named "x" is created, so a bad request leaves nothing
    // in the app.
    EXPECT_EQ(app->lobbies.size(), 0u);
}

TEST_F(MasterLobby, LeaveLobby) {
    auto& client = world.authenticated("u1");
    auto none = client.request(228);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->return_code, 0);
    EXPECT_EQ(none->debug_message, "Lobby not joined");

    client.request(229, {{213, Value("a")}});
    auto left = client.request(228);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->return_code, 0);
    // Both cases return 0, so only the message tells a client whether it had been in a lobby.
    EXPECT_FALSE(left->debug_message.has_value());
    EXPECT_EQ(client.handler().joined_lobby, nullptr);
    EXPECT_TRUE(logged(world, "Left lobby: a"));
}

TEST_F(MasterLobby, GetLobbyStatsFilters) {
    // Brings the unnamed lobby into being, which is why "" is among the unfiltered names.
    room("r1");
    lobby("s", 2);
    lobby("p", 3);
    auto& client = world.authenticated("u1");
    struct Row {
        const char* name;
        Dictionary filter;
        std::set<std::string> names;
    };
    // Name and type must both match: "s" has type 2, so asking for "s" with type 0 finds nothing.
    // Type 1, which a join refuses, is accepted here and simply matches no lobby.
    const std::vector<Row> rows = {
        {"unfiltered", {}, {"", "s", "p"}},
        {"by name", {{213, Value("s")}}, {"s"}},
        {"by type", {{212, byte(3)}}, {"p"}},
        {"type 1 matches none", {{212, byte(1)}}, {}},
        {"name and type disagree", {{213, Value("s")}, {212, byte(0)}}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto response = client.request(221, row.filter);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->return_code, 0);
        const auto& names = response->parameters.get_or_null(213).get<vi::string_array>();
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), row.names);
        // The arrays keep equal lengths even without a match: the type 1 row still gets all four,
        // each empty.
        EXPECT_EQ(response->parameters.get_or_null(212).get<vi::byte_array>().size(), names.size());
        EXPECT_EQ(response->parameters.get_or_null(228).get<vi::int32_array>().size(), names.size());
        EXPECT_EQ(response->parameters.get_or_null(229).get<vi::int32_array>().size(), names.size());
    }
}

TEST_F(MasterLobby, GetGameListNeedsAnSqlLobby) {
    auto& client = world.authenticated("u1");
    auto response = client.request(217, {{213, Value("plain")}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->return_code, -2);
    EXPECT_EQ(response->debug_message, "Lobby must be SQL lobby type");
    // This request names no SQL lobby either, yet the answer is about the parameter's type, so
    // that check comes first.
    auto bad = client.request(217, {{245, byte(1)}});
    EXPECT_EQ(bad->debug_message,
              "Type mismatch for parameter 'Data' (wire_key=245): expected string, got byte.");
}

// ---- the initial game list ----

TEST_F(MasterLobby, GameListTakesFiveHundredInRankThenIdOrder) {
    // 600 visible rooms: 200 closed, 200 open and full, 200 open with places; plus hidden ones.
    std::set<std::string> expected;
    for (int i = 0; i < 600; ++i) {
        char id[16];
        // Padding to three digits makes text order equal number order: "r099" sorts before "r100",
        // whereas "r99" would sort after it.
        std::snprintf(id, sizeof id, "r%03d", i);
        auto made = room(id);
        made->max_players = 4;
        if (i % 3 == 0) {
            made->is_open = false;
        } else if (i % 3 == 1) {
            made->remote_player_count = 4;
        } else {
            made->remote_player_count = 1;
        }
        // All 400 open rooms are expected, full or not, which leaves 100 of the 500 places.
        if (i % 3 != 0) {
            expected.insert(id);
        }
    }
    // The closed ones, lowest ids first, fill the rest: 100 of the 200.
    int closed_taken = 0;
    // Every third index is closed, so 100 of them run from r000 to r297; r300 and the later closed
    // ones do not fit.
    for (int i = 0; i < 600 && closed_taken < 100; i += 3, ++closed_taken) {
        char id[16];
        std::snprintf(id, sizeof id, "r%03d", i);
        expected.insert(id);
    }
    // Its id sorts before all the others, so it would be likely to take a place if visibility were
    // ignored.
    auto hidden = room("a-hidden");
    hidden->is_visible = false;
    auto& client = world.authenticated("u1");
    client.request(229);
    auto events = client.events(230);
    ASSERT_EQ(events.size(), 1u);
    const auto& list = game_list_of(events[0].parameters);
    EXPECT_EQ(list.size(), 500u);
    EXPECT_EQ(ids_of(list), expected);
}

TEST_F(MasterLobby, GameListRanksUnlimitedAndMirroredRoomsByTheirPlayers) {
    // One open place left for the list after 499 open rooms with places named after "m".
    for (int i = 0; i < 499; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "z%03d", i);
        // The returned pointer may be dropped here because the fixture holds the room.
        room(id)->max_players = 10;
    }
    auto unlimited = room("u-unlimited");  // max 0: no limit, rank 0
    auto mirrored_full = room("a-mirrored-full");
    mirrored_full->max_players = 2;
    mirrored_full->remote_player_count = 2;  // full by its remote players: rank 1
    auto prefix = room("z");                 // a prefix comes before the longer ids
    prefix->max_players = 10;
    auto& client = world.authenticated("u1");
    client.request(229);
    const auto ids = ids_of(game_list_of(client.events(230).at(0).parameters));
    EXPECT_EQ(ids.size(), 500u);
    EXPECT_TRUE(ids.contains("u-unlimited"));
    EXPECT_TRUE(ids.contains("z"));
    // By id alone it would be the very first, so only its rank keeps it out.
    EXPECT_FALSE(ids.contains("a-mirrored-full"));
    // Rank 0 holds 501 rooms: "u-unlimited", "z" and z000 to z498. With 500 places, the last id
    // falls off.
    EXPECT_FALSE(ids.contains("z498"));
}

TEST_F(MasterLobby, GameListEntriesAreLobbyProperties) {
    auto r1 = room("r1");
    r1->max_players = 6;
    r1->remote_player_count = 2;
    auto& client = world.authenticated("u1");
    client.request(229);
    // Kept in a variable so that the events outlive list and entry, which are read from their
    // parameters.
    const auto events = client.events(230);
    const auto& list = game_list_of(events.at(0).parameters);
    const auto& entry = *list.at(Value("r1")).get<vi::hashtable>();
    // 255 carries max_players and 252 the player count, here made up of remote players only. Both
    // are bytes, so an int of the same value would not do.
    EXPECT_EQ(entry.at(byte(255)), byte(6));
    EXPECT_EQ(entry.at(byte(252)), byte(2));
    EXPECT_EQ(entry.at(byte(253)), Value(true));
}

// ---- the push ----

struct MasterPush : MasterLobby {
    // Hides the inherited lobby(name, type) helper, so tests of this fixture call world.lobby
    // instead. Holding the pointer keeps the lobby alive when its last room is deleted.
    std::shared_ptr<server::Lobby> lobby = world.lobby(app);
};

TEST_F(MasterPush, StatisticsGoToEveryMasterConnectionAfterTheInterval) {
    auto& plain = world.master();
    auto& authed = world.authenticated("u1");
    room("r1");
    // Slow updates at 4.749 s and 5.000 s: too early.
    world.tick_after_ms(4749);
    world.tick_after_ms(251);
    EXPECT_TRUE(plain.events(226).empty());
    EXPECT_TRUE(authed.events(226).empty());
    // 4749 + 251 + 251 = 5251 ms, the first tick past the interval.
    world.tick_after_ms(251);
    auto a = plain.events(226);
    auto b = authed.events(226);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].parameters.get_or_null(228), Value(1));
    // Both connections count, the unauthenticated one included.
    EXPECT_EQ(a[0].parameters.get_or_null(227), Value(2));
    EXPECT_EQ(a[0].parameters.get_or_null(229), Value(0));
    // Nothing else for a connection outside any lobby.
    plain.collect();
    // The statistics were taken out above, so an empty inbox proves that no game list came along.
    EXPECT_TRUE(plain.inbox.empty());
}

TEST_F(MasterPush, ThePushWaitsFiveSecondsAndOneMillisecond) {
    auto& client = world.master();
    // One nanosecond short: in whole milliseconds this is still 5000, and the next nanosecond
    // makes it 5001.
    world.clock.advance_ns(5'000'999'999);
    // Calls the handler directly, so the exact clock value decides and not the moment of a slow
    // update.
    client.handler().HandleTick();
    EXPECT_TRUE(client.events(226).empty());
    world.clock.advance_ns(1);
    client.handler().HandleTick();
    EXPECT_EQ(client.events(226).size(), 1u);
    // The clock has not moved since the push. Sending restarts the interval, so a second tick
    // stays silent.
    client.handler().HandleTick();
    EXPECT_TRUE(client.events(226).empty());
}

TEST_F(MasterPush, DeltasForCreationChangeHidingAndDeletion) {
    auto changed = room("changed");
    auto hidden = room("hidden");
    // Made past the fixture's helper, so that the reset below really deletes the room.
    auto deleted = world.room("deleted", app);
    auto& client = world.authenticated("u1");
    client.request(229);
    // Takes the first list away; otherwise it would be counted with the push.
    client.events(230);

    auto created = room("created");
    changed->set_properties(support::table({{byte(255), byte(7)}}));
    // Hiding through set_properties queues a notice, and the client sees it as a removal, just
    // like a deletion.
    hidden->set_properties(support::table({{byte(254), Value(false)}}));
    deleted.reset();
    world.tick_after_ms(push_ms);
    auto events = client.events(230);
    // All four changes share one event.
    ASSERT_EQ(events.size(), 1u);
    const auto& delta = game_list_of(events[0].parameters);
    EXPECT_EQ(ids_of(delta), (std::set<std::string>{"created", "changed", "hidden", "deleted"}));
    EXPECT_EQ(delta.at(Value("changed")).get<vi::hashtable>()->at(byte(255)), byte(7));
    EXPECT_TRUE(is_removal(delta.at(Value("hidden"))));
    EXPECT_TRUE(is_removal(delta.at(Value("deleted"))));
    EXPECT_FALSE(is_removal(delta.at(Value("created"))));

    // Nothing changed: nothing sent.
    world.tick_after_ms(push_ms);
    EXPECT_TRUE(client.events(230).empty());
}

TEST_F(MasterPush, ALaterChangeOfTheSameRoomWins) {
    auto& client = world.authenticated("u1");
    client.request(229);
    client.events(230);
    // Removed and made again within one interval: present, as it is at the push.
    world.room("again", app).reset();
    auto again = room("again");
    // Set directly on the room after it was queued. The 9 found in the delta shows that an entry
    // is built from the room's state at the push, not when the change is noted.
    again->max_players = 9;
    // Made and removed: a removal.
    world.room("gone", app).reset();
    world.tick_after_ms(push_ms);
    const auto events = client.events(230);
    const auto& delta = game_list_of(events.at(0).parameters);
    // Two ids, although each room had more than one change: the delta holds one entry per id.
    ASSERT_EQ(delta.size(), 2u);
    ASSERT_FALSE(is_removal(delta.at(Value("again"))));
    EXPECT_EQ(delta.at(Value("again")).get<vi::hashtable>()->at(byte(255)), byte(9));
    EXPECT_TRUE(is_removal(delta.at(Value("gone"))));
}

TEST_F(MasterPush, ARoomGoneBeforeThePushStillSendsTheEmptyTable) {
    auto& client = world.authenticated("u1");
    client.request(229);
    client.events(230);
    auto brief = room("brief");
    brief->is_visible = false;  // hidden without a notice: its presence entry finds it hidden
    world.tick_after_ms(push_ms);
    auto events = client.events(230);
    // Something was queued, so the event goes out even with nothing left to tell. With nothing
    // queued at all, no event is sent.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(game_list_of(events[0].parameters).empty());
}

TEST_F(MasterPush, SixHundredChangesAllArrive) {
    auto& client = world.authenticated("u1");
    client.request(229);
    client.events(230);
    std::vector<std::shared_ptr<server::Game>> rooms;
    for (int i = 0; i < 600; ++i) {
        // The local vector hides the fixture's member of the same name; room() still stores its
        // own pointer there.
        rooms.push_back(room("n" + std::to_string(i)));
    }
    for (auto& room : rooms) {
        room->set_properties(support::table({{byte(255), byte(3)}}));
    }
    world.tick_after_ms(push_ms);
    const auto events = client.events(230);
    const auto& delta = game_list_of(events.at(0).parameters);
    // The limit of 500 belongs to the list sent on joining, not to the push. Creation and property
    // change of one room merge, so 600 rooms give 600 entries.
    EXPECT_EQ(delta.size(), 600u);
}

TEST_F(MasterPush, SwitchingLobbiesDropsWhatTheOldOneOwed) {
    auto other = world.lobby(app, "B");
    auto& client = world.authenticated("u1");
    client.request(229);
    room("inA");
    // Joining B discards the queued notice for "inA", which would mean nothing in a list of B's
    // rooms.
    client.request(229, {{213, Value("B")}});
    auto made = other->create_game("inB", support::room_server_address, false);
    ASSERT_TRUE(made);
    // Drains the first lists of both joins, so that only the push is left to examine.
    client.events(230);
    world.tick_after_ms(push_ms);
    auto events = client.events(230);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(ids_of(game_list_of(events[0].parameters)), std::set<std::string>{"inB"});
}

TEST_F(MasterPush, RejoiningTheSameLobbyDropsWhatWasQueued) {
    auto& client = world.authenticated("u1");
    client.request(229);
    room("before");
    // The new list already contains "before", so the queued notice is dropped and not sent a
    // second time.
    client.request(229);
    client.events(230);
    world.tick_after_ms(push_ms);
    EXPECT_TRUE(client.events(230).empty());
}

TEST_F(MasterPush, QueuedUpdatesStillArriveAfterLeaving) {
    auto& client = world.authenticated("u1");
    client.request(229);
    client.events(230);
    auto kept = room("kept");
    world.room("dropped", app).reset();
    // Leaving ends the supply of new notices but keeps the queue: "kept" and "dropped" still
    // arrive, "after-leaving" does not.
    client.request(228);
    room("after-leaving");
    world.tick_after_ms(push_ms);
    auto events = client.events(230);
    ASSERT_EQ(events.size(), 1u);
    const auto& delta = game_list_of(events[0].parameters);
    EXPECT_EQ(ids_of(delta), (std::set<std::string>{"kept", "dropped"}));
    EXPECT_TRUE(is_removal(delta.at(Value("dropped"))));
}

TEST_F(MasterPush, ConnectionsOfOneLobbyGetTheirOwnChanges) {
    auto& early = world.authenticated("u1");
    early.request(229);
    room("first");
    auto& late = world.authenticated("u2");
    // "first" already exists at this point and is part of this client's initial list, so its later
    // delta holds "second" alone. Each connection has a queue of its own.
    late.request(229);
    room("second");
    early.events(230);
    late.events(230);
    world.tick_after_ms(push_ms);
    EXPECT_EQ(ids_of(game_list_of(early.events(230).at(0).parameters)),
              (std::set<std::string>{"first", "second"}));
    EXPECT_EQ(ids_of(game_list_of(late.events(230).at(0).parameters)), std::set<std::string>{"second"});
}

TEST_F(MasterPush, NonDefaultLobbiesSendTheFirstListOnly) {
    auto& client = world.authenticated("u1");
    client.request(229, {{213, Value("p")}, {212, byte(3)}});
    EXPECT_EQ(client.events(230).size(), 1u);
    // The room is created in the joined lobby and held by made, so it is alive when the push
    // comes.
    auto made = world.lobby(app, "p", 3)->create_game("x", support::room_server_address, false);
    ASSERT_TRUE(made);
    world.tick_after_ms(push_ms);
    EXPECT_TRUE(client.events(230).empty());
    // The statistics show that the push did run, so the missing game list is due to the lobby's
    // type and not to the timing.
    EXPECT_EQ(client.events(226).size(), 1u);
}

}  // namespace
