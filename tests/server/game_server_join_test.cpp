/*
 * Drives the game server's handlers through in-process clients and checks the answers, events, log
 * lines and room state that follow from authenticating, joining, leaving and being dropped. A test
 * usually brings a client in already authenticated and bound to a room, sends a request, and
 * inspects the batch of messages received since the last read. Reading drains a client's inbox, so
 * the order of joins and reads decides which events a later check sees. Rooms can also be fetched
 * by id and altered directly to set up a state. Time moves when a test advances the world's clock,
 * and that is when emptied rooms go away.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "handler_gameserver.hpp"
#include "lobby.hpp"
#include "server_manager.hpp"
#include "support/game_requests.hpp"
#include "support/game_world.hpp"
#include "support/room_world.hpp"
#include "tavix/server/game.hpp"
#include "tavix/server/peer_persistence.hpp"

// Joining, leaving and disconnection on the game server, in process: connections without a
// network whose records are attached and bound as a token authentication binds them.

namespace {

namespace game = support::game;
namespace kind = tavix::ser::message_kind;
using tavix::rudp::RudpConnectionState;
using tavix::ser::Dictionary;
using tavix::ser::Hashtable;
using tavix::ser::Value;

using support::events_in;
using support::response_in;
using Client = support::GameClient;

// Compares whole messages, so a log line with extra text before or after does not count. The cast
// gives an int, which compares with the plain literals in the tests without a signedness mismatch.
int count_of(const std::vector<std::string>& messages, const std::string& text) {
    return static_cast<int>(std::count(messages.begin(), messages.end(), text));
}

// Joins the gtest fixture to the helper world, so each test gets a fresh server, log capture and
// application, and can call the world's helpers unqualified.
struct GameJoinTest : ::testing::Test, support::GameWorld {};

// ---- joining ----

// The creator's answer and the join event: what a client builds its room view from.
TEST_F(GameJoinTest, CreatorAnswerAndJoinEventToAll) {
    auto a = arrive("alice");
    auto received = a.join("g1", {.actor_properties = support::table({{Value("name"), Value("A")}})});
    const auto* response = response_in(received, game::op::join_game);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->return_code, 0);
    // No flags were asked for, so 0x03 is what a room gets by default; later tests compare against
    // the same value.
    EXPECT_EQ(response->parameters.get_or_null(game::key::game_flags), Value(0x03));
    EXPECT_EQ(game::ints_at(response->parameters, game::key::actor_list), std::vector<int>{1});
    EXPECT_EQ(response->parameters.get_or_null(game::key::actor_no), Value(1));
    ASSERT_NE(game::table_at(response->parameters, game::key::game_properties), nullptr);
    const auto* others = game::table_at(response->parameters, game::key::actor_properties);
    ASSERT_NE(others, nullptr);
    EXPECT_TRUE(others->empty());  // its own properties are not in its answer

    // The joiner hears its own join: receivers All.
    const auto joins = events_in(received, game::ev::join);
    // The size is asserted, not just expected, because the next lines index joins[0] and would
    // read past the end of an empty result.
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0]->parameters.get_or_null(game::key::actor_no), Value(1));
    EXPECT_EQ(game::ints_at(joins[0]->parameters, game::key::actor_list), std::vector<int>{1});
    const auto* own = game::table_at(joins[0]->parameters, game::key::actor_properties);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->at(Value("name")), Value("A"));
    EXPECT_EQ(count_of(world.logs.messages(spdlog::level::info), "Successfully joined game: g1"), 1);
}

// The second joiner sees the first's properties in its answer, and both hear its join with its own.
TEST_F(GameJoinTest, SecondJoinerGetsOthersPropertiesAndBothHearTheJoin) {
    // Both passes run in one fixture, so each uses its own room id; sharing one would make the
    // second pass's alice join a room that already has actors.
    for (const bool omit : {false, true}) {
        SCOPED_TRACE(omit);
        const std::string id = omit ? "omit" : "plain";
        auto a = arrive("alice", id);
        // 0x43 is the default 0x03 plus bit 0x40. That bit takes the actor properties out of the
        // join event, while the join answer still carries them, which is why the answer checks
        // below are the same for both passes.
        a.join(id, {.actor_properties = support::table({{Value("name"), Value("A")}}),
                    .game_flags = omit ? 0x43 : 0x03});
        auto b = arrive("bob", id);
        auto received = b.join(id, {.actor_properties = support::table({{Value("name"), Value("B")}})});
        const auto* response = response_in(received, game::op::join_game);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->parameters.get_or_null(game::key::actor_no), Value(2));
        EXPECT_EQ(game::ints_at(response->parameters, game::key::actor_list), (std::vector<int>{1, 2}));
        const auto* others = game::table_at(response->parameters, game::key::actor_properties);
        ASSERT_NE(others, nullptr);
        ASSERT_EQ(others->size(), 1u);
        const auto* first = others->at(Value(1)).get_if<tavix::ser::value_index::hashtable>();
        // The value holds a pointer to the table, so two things can be missing: the alternative
        // may be another type, or the pointer may be null. Both are ruled out before the double
        // dereference.
        ASSERT_TRUE(first != nullptr && *first);
        EXPECT_EQ((*first)->at(Value("name")), Value("A"));

        for (auto* c : {&a, &b}) {
            // b's messages were already drained by its join, so they are reused from there; a
            // still has the event waiting in its inbox. Calling take() on b here would find no
            // join event.
            auto got = c == &b ? received : c->take();
            const auto joins = events_in(got, game::ev::join);
            ASSERT_EQ(joins.size(), 1u);
            EXPECT_EQ(joins[0]->parameters.get_or_null(game::key::actor_no), Value(2));
            const auto* props = game::table_at(joins[0]->parameters, game::key::actor_properties);
            if (omit) {
                EXPECT_EQ(props, nullptr);
            } else {
                ASSERT_NE(props, nullptr);
                EXPECT_EQ(props->at(Value("name")), Value("B"));
            }
        }
    }
}

// SuppressRoomEvents: no actor list in the answer and no join event for anybody.
TEST_F(GameJoinTest, SuppressRoomEventsGivesNoActorListAndNoJoinEvent) {
    auto a = arrive("alice");
    auto first = a.join("g1", {.suppress_room_events = true});
    const auto* response = response_in(first, game::op::join_game);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->return_code, 0);
    EXPECT_FALSE(response->parameters.contains(game::key::actor_list));
    // The default 0x03 with the suppress bit 0x04 added gives 0x07.
    EXPECT_EQ(response->parameters.get_or_null(game::key::game_flags), Value(0x07));
    EXPECT_TRUE(events_in(first, game::ev::join).empty());
    // bob does not ask for suppression himself. The flag belongs to the room since alice created
    // it, so it shapes his answer and events as well.
    auto b = arrive("bob");
    auto second = b.join("g1");
    EXPECT_FALSE(response_in(second, game::op::join_game)->parameters.contains(game::key::actor_list));
    EXPECT_TRUE(events_in(second, game::ev::join).empty());
    EXPECT_TRUE(events_in(a.take(), game::ev::join).empty());
}

// The first join sets the room up: TTLs read back, GameProperties applied, plugins only warned.
TEST_F(GameJoinTest, FirstJoinSetsTheRoomUp) {
    auto a = arrive("alice");
    auto received = a.join(
        "g1",
        {.game_properties = support::table({{game::byte(255), game::byte(4)}, {Value("mode"), Value("ctf")}}),
         .player_ttl = 1500,
         .empty_room_ttl = 2500,
         .plugins = {"chess"}});
    const auto* props =
        game::table_at(response_in(received, game::op::join_game)->parameters, game::key::game_properties);
    ASSERT_NE(props, nullptr);
    // Keys 246 and 245 were not among the properties sent. They come from the two TTL options,
    // which the room publishes next to the client's own entries.
    EXPECT_EQ(props->at(game::byte(246)), Value(1500));
    EXPECT_EQ(props->at(game::byte(245)), Value(2500));
    EXPECT_EQ(props->at(game::byte(255)), game::byte(4));
    EXPECT_EQ(props->at(Value("mode")), Value("ctf"));
    EXPECT_EQ(count_of(world.logs.messages(spdlog::level::warn),
                       "Attempting to load game plugin when plugins are disabled: chess"),
              1);
    auto room = find_room("g1");
    ASSERT_NE(room, nullptr);
    EXPECT_TRUE(room->created);
}

// Refusals: exact codes and texts, each the only answer, under JoinGame and CreateGame alike.
TEST_F(GameJoinTest, JoinRefusals) {
    // One refusal: prepare alters the room after its first actor has joined, and an empty id means
    // the second client asks for the room it is bound to.
    struct Case {
        const char* name;
        std::function<void(server::Game&)> prepare;
        std::string id;
        std::int16_t code;
        std::string text;
    };
    const Case cases[] = {
        {"wrong game id", [](server::Game&) {}, "other", 32758, "Token not valid for this Game ID"},
        {"closed", [](server::Game& g) { g.is_open = false; }, "", 32764, "Game is closed"},
        {"full", [](server::Game& g) { g.max_players = 1; }, "", 32765, "Game is full"},
        {"same user twice", [](server::Game&) {}, "", 32750, "Game already joined"},
    };
    // Runs across both opcodes, giving r0 to r7 for two opcodes times four cases, so no closed or
    // full room from one case leaks into the next.
    int n = 0;
    for (const auto opcode : {game::op::join_game, game::op::create_game}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(opcode));
            const std::string id = "r" + std::to_string(n++);
            auto first = arrive("alice", id);
            // The room has to hold one actor before prepare runs: it makes max_players = 1 mean
            // full, and it gives the duplicate user case somebody to collide with.
            first.join(id);
            auto room = find_room(id);
            ASSERT_NE(room, nullptr);
            c.prepare(*room);
            // The name is a plain char pointer, so it is turned into a string to compare the text
            // and not the address. In that one case the second client carries alice's user id
            // again.
            auto second = arrive(std::string(c.name) == "same user twice" ? "alice" : "bob", id);
            auto received = second.join(c.id.empty() ? id : c.id, {}, opcode);
            ASSERT_EQ(received.size(), 1u);
            const auto* response = response_in(received, opcode);
            ASSERT_NE(response, nullptr);
            EXPECT_EQ(response->return_code, c.code);
            EXPECT_EQ(response->debug_message, c.text);
            // A refused join leaves the connection open and unjoined and the room's actor count at
            // one, so a client may try again on the same connection.
            EXPECT_FALSE(second.handler->joined());
            EXPECT_FALSE(second.disconnected());
            EXPECT_EQ(room->actor_count(), 1u);
        }
    }
}

// A joined connection's second join: -3 on the request's channel, nothing else.
TEST_F(GameJoinTest, SecondJoinIsRefusedWithMustJoinFirst) {
    auto a = arrive("alice");
    a.join("g1");
    auto received = a.join("g1");
    // A size of one also shows that the refused request raised no second join event.
    ASSERT_EQ(received.size(), 1u);
    const auto* response = response_in(received, game::op::join_game);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->return_code, -3);
    EXPECT_EQ(response->debug_message, "Must join first");
}

// A parse error is the model's answer.
TEST_F(GameJoinTest, JoinWithoutGameIdGetsTheModelAnswer) {
    auto a = arrive("alice");
    // The dictionary holds a TTL but no id, so parsing fails before any room is looked at and the
    // answer names the absent key.
    a.send(game::op::create_game, Dictionary{{game::key::player_ttl, game::byte(3)}});
    auto received = a.take();
    ASSERT_EQ(received.size(), 1u);
    const auto* response = response_in(received, game::op::create_game);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->return_code, -2);
    EXPECT_EQ(response->debug_message,
              "Missing required parameter 'GameId' (wire_key=255), expected type string.");
}

// With every actor number taken the joiner is dropped without an answer.
TEST_F(GameJoinTest, ExhaustedActorNumbersDisconnectWithoutAnswer) {
    auto a = arrive("alice");
    // The room already exists although nobody has joined: arriving binds the client to it, which
    // creates it.
    auto room = find_room("g1");
    ASSERT_NE(room, nullptr);
    // Fills the numbers 1 to 254 with placeholder peers that have no connection. The join then
    // finds none free, so 254 is the highest number an actor can get.
    for (int number = 1; number <= 254; ++number) {
        server::GamePeer placeholder;
        placeholder.actor_id = number;
        room->peers.push_back(placeholder);
    }
    auto received = a.join("g1");
    EXPECT_EQ(response_in(received, game::op::join_game), nullptr);
    EXPECT_TRUE(a.disconnected());
    EXPECT_EQ(count_of(world.logs.messages(spdlog::level::err),
                       "Game peer could not be created. Connection must terminate now."),
              1);
}

// ---- authentication completion ----

// A room that cannot be served gets the refusal as the only answer, then the disconnect.
TEST_F(GameJoinTest, AuthenticationRefusalsAreTheOnlyAnswer) {
    // One refusal at authentication. prepare gets the fixture as well as the client because the
    // cause may lie in the application's limits or the manager's room list, not in the client's
    // record.
    struct Case {
        const char* name;
        std::function<void(GameJoinTest&, Client&)> prepare;
        std::string text;
        std::string log;
    };
    const Case cases[] = {
        {"no room named", [](GameJoinTest&, Client&) {}, "Not invited to any game server",
         "Persistent peer doesn't have valid game assigned! Forcing disconnect."},
        {"room cannot be created",
         [](GameJoinTest& t, Client& c) {
             // With a limit of one room, the occupier takes the only place. It is stored in held
             // so that it stays alive until the client authenticates; if it went away, g1 could be
             // created and the case would pass authentication.
             t.app->settings.max_game_count = 1;
             t.held.push_back(t.world.room("occupier", t.app));
             t.name_room(c, "g1");
         },
         "Not invited to any game server",
         "Persistent peer doesn't have valid game assigned! Forcing disconnect."},
        {"mirrored room",
         [](GameJoinTest& t, Client& c) {
             // A room listed in synced_games counts as external. The record can name it, but
             // clients are not let in, and both texts differ from the case where no room is
             // available.
             t.world.manager->synced_games.push_back({t.world.room("g1", t.app), nullptr});
             t.name_room(c, "g1");
         },
         "Not invited to server", "Peer tried to join an external game! Forcing disconnect."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect("alice");
        c.prepare(*this, client);
        auto received = authenticate(client);
        ASSERT_EQ(received.size(), 1u);
        const auto* response = response_in(received, game::op::authenticate);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->return_code, 32761);
        EXPECT_EQ(response->debug_message, c.text);
        EXPECT_TRUE(client.disconnected());
        // The captured log grows over the whole loop and the first two cases write the same line,
        // so after the second case the count is 2. An exact comparison with 1 would fail there.
        EXPECT_GE(count_of(world.logs.messages(spdlog::level::err), c.log), 1);
        // The cases share one fixture, so what a case added or limited is undone here; the limit
        // of one room would otherwise still apply to the mirrored case.
        world.manager->synced_games.clear();
        held.clear();
        app->settings.max_game_count = 0;
    }
}

// A bound room: one answer with 223 = 0, and the record no longer names the room.
TEST_F(GameJoinTest, AuthenticationBindsTheNamedRoom) {
    auto c = connect("alice");
    name_room(c, "g1");
    auto received = authenticate(c);
    ASSERT_EQ(received.size(), 1u);
    const auto* response = response_in(received, game::op::authenticate);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->return_code, 0);
    EXPECT_EQ(response->parameters.get_or_null(223), Value(0));
    // The handler now holds the room itself, which is why the persistent record can be emptied
    // without losing the binding.
    ASSERT_NE(c.handler->room, nullptr);
    EXPECT_EQ(c.handler->room->id, "g1");
    const auto& record = *c.handler->peer->persistent;
    EXPECT_TRUE(record.game_key.game_id.empty());
    EXPECT_EQ(record.game, nullptr);
}

// A failed authentication is answered as it is, then the connection ends.
TEST_F(GameJoinTest, FailedAuthenticationDisconnects) {
    auto peer = world.connect_anonymous();
    auto& conn = world.connection_of(*peer);
    auto* handler = dynamic_cast<server::GameServerHandler*>(conn.handler());
    // The handler was reached through the connection, so the test gives up its own hold on the
    // peer before the handler finishes and ends the connection.
    peer.reset();
    tavix::ser::OperationResponseMessage refusal;
    refusal.opcode = game::op::authenticate;
    refusal.return_code = 32753;
    refusal.debug_message = "Authentication failure: Got no persistent peer data";
    // The false marks the authentication as failed. The prepared refusal is sent unchanged, which
    // the 32753 read back below confirms, in place of the room refusals tested above.
    handler->complete_authentication(refusal, false);
    auto received = conn.take_received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(response_in(received, game::op::authenticate)->return_code, 32753);
    EXPECT_EQ(conn.transport->state, RudpConnectionState::disconnected);
}

// ---- leaving ----

// LeaveGame answers 0 and disconnects, joined or not.
TEST_F(GameJoinTest, LeaveGameAnswersThenDisconnects) {
    for (const bool join_first : {false, true}) {
        SCOPED_TRACE(join_first);
        // Each pass has its own user and room, so the joined pass does not depend on what the
        // unjoined one left behind.
        auto a = arrive(join_first ? "joined" : "unjoined", join_first ? "j" : "u");
        if (join_first) {
            a.join("j");
        }
        a.send(game::op::leave_game);
        auto received = a.take();
        const auto* response = response_in(received, game::op::leave_game);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->return_code, 0);
        EXPECT_TRUE(response->parameters.empty());
        EXPECT_TRUE(a.disconnected());
    }
}

// The leave event names the leaver and the rest, and 203 when the master client left.
TEST_F(GameJoinTest, LeaveEventCarriesRemainingActorsAndNewMaster) {
    auto a = arrive("alice");
    a.join("g1");
    auto b = arrive("bob");
    b.join("g1");
    auto c = arrive("carol");
    c.join("g1");
    // Empties the three inboxes of join traffic, so that each later read starts from the leave
    // that caused it.
    a.take();
    b.take();
    c.take();

    b.send(game::op::leave_game);  // not the master
    auto seen = a.take();
    auto left = events_in(seen, game::ev::leave);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->parameters.get_or_null(game::key::actor_no), Value(2));
    EXPECT_EQ(game::ints_at(left[0]->parameters, game::key::actor_list), (std::vector<int>{1, 3}));
    EXPECT_FALSE(left[0]->parameters.contains(game::key::master_client_id));
    // Discards bob's leave event from carol's inbox. Without this the next read would hold two
    // leave events and the size check would fail.
    c.take();

    a.send(game::op::leave_game);  // the master: the longest-present actor takes over
    seen = c.take();
    left = events_in(seen, game::ev::leave);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->parameters.get_or_null(game::key::actor_no), Value(1));
    EXPECT_EQ(game::ints_at(left[0]->parameters, game::key::actor_list), std::vector<int>{3});
    // Actor 2 left earlier, so of the numbers 1 to 3 only 3 remains and becomes the master client.
    EXPECT_EQ(left[0]->parameters.get_or_null(game::key::master_client_id), Value(3));
    EXPECT_EQ(count_of(world.logs.messages(spdlog::level::info), "Removing peer from game..."), 2);
}

// Which cached events survive a leave: the leaver's go exactly with RemoveEventsOnLeave.
TEST_F(GameJoinTest, CachedEventsAfterLeaveByRoomFlags) {
    struct Case {
        int flags;
        bool leaver_events_removed;
    };
    // Bit 0x02 alone decides: 0x02 and 0x03 contain it and remove the leaver's events, while 0x01,
    // 0x11 and 0x80 do not and keep them.
    const Case cases[] = {{0x00, false}, {0x01, false}, {0x02, true},
                          {0x03, true},  {0x11, false}, {0x80, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const std::string id = "f" + std::to_string(n++);
        auto a = arrive("alice", id);
        a.join(id, {.game_flags = c.flags});
        // bob stays behind so that the room is still occupied when its cache is read.
        auto b = arrive("bob", id);
        b.join(id);
        auto room = find_room(id);
        ASSERT_NE(room, nullptr);
        // Events are put straight into the cache. alice is actor 1, so her two entries go and {2,
        // 0} remains in its old order; sender 0 matches no actor and survives in every case.
        for (const int sender : {1, 2, 0, 1}) {
            server::Event cached;
            cached.code = 7;
            cached.sender = sender;
            room->events.push_back(cached);
        }
        a.send(game::op::leave_game);
        std::vector<int> senders;
        for (const auto& e : room->events) {
            senders.push_back(e.sender);
        }
        EXPECT_EQ(senders,
                  c.leaver_events_removed ? (std::vector<int>{2, 0}) : (std::vector<int>{1, 2, 0, 1}));
    }
}

// ---- room lifetime on the injected clock ----

TEST_F(GameJoinTest, EmptiedRoomLivesForItsEmptyRoomTtl) {
    for (const int ttl : {5000, 0}) {
        SCOPED_TRACE(ttl);
        const std::string id = "ttl" + std::to_string(ttl);
        auto a = arrive("alice", id);
        a.join(id, {.empty_room_ttl = ttl});
        // A weak pointer watches the room without prolonging its life; a shared one would keep
        // expired() false for good.
        std::weak_ptr<server::Game> weak = find_room(id);
        a.send(game::op::leave_game);
        world.advance_ms(1);  // the handler's removal
        if (ttl == 0) {
            EXPECT_TRUE(weak.expired());
            continue;
        }
        // Brackets the limit of 5000: 1 + 4998 makes 4999 ms since the leave, still alive, and 2
        // more makes 5001, gone.
        world.advance_ms(4998);
        EXPECT_FALSE(weak.expired());
        world.advance_ms(2);
        EXPECT_TRUE(weak.expired());
    }
}

// ---- rejoining an emptied room ----

// Kept alive while empty, the room admits by the usual check and ignores the joiner's settings.
TEST_F(GameJoinTest, RejoinIntoEmptiedRoomRunsTheCheckAndIgnoresSettings) {
    auto a = arrive("alice");
    a.join("g1", {.game_properties = support::table({{game::byte(255), game::byte(2)}}),
                  .player_ttl = 100,
                  .empty_room_ttl = 60000});
    a.send(game::op::leave_game);
    world.advance_ms(1);
    auto room = find_room("g1");
    ASSERT_NE(room, nullptr);
    ASSERT_EQ(room->actor_count(), 0u);

    // Closed: refused although nobody is in it.
    room->is_open = false;
    // Closing the room does not stop bob from authenticating and being bound to it; the refusal
    // comes at the join.
    auto b = arrive("bob");
    auto refused = b.join("g1");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(response_in(refused, game::op::join_game)->return_code, 32764);

    // Full: two reserved places and the joiner exceed the room's two.
    room->is_open = true;
    room->expected_users.insert("somebody");
    room->expected_users.insert("somebody else");
    // The same connection asks again, which works because the refusal above did not end it.
    refused = b.join("g1");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(response_in(refused, game::op::join_game)->return_code, 32765);

    // Open again: admitted, and its settings change nothing.
    room->expected_users.clear();
    auto admitted = b.join("g1", {.game_properties = support::table({{game::byte(255), game::byte(9)}}),
                                  .player_ttl = 7,
                                  .game_flags = 0x04});
    const auto* response = response_in(admitted, game::op::join_game);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->return_code, 0);
    // The creator's values stand: 100 and not 7, 2 and not 9, 0x03 and not 0x04. The 2 was sent as
    // property 255, the key that sets max_players.
    EXPECT_EQ(room->player_ttl, 100);
    EXPECT_EQ(room->max_players, 2);
    EXPECT_EQ(room->flags, 0x03);
}

// ---- the user id an actor shows ----

TEST_F(GameJoinTest, ExposedUserIdCannotBeClaimedByTheJoiner) {
    auto a = arrive("alice");
    a.join("g1",
           {.actor_properties = support::table({{game::byte(253), Value("mallory")}, {Value("x"), Value(1)}}),
            .expose_user_id = true});
    auto room = find_room("g1");
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->flags & 0x08, 0x08);
    auto b = arrive("bob");
    // bob does not ask for ids to be exposed, yet his claim to be alice is replaced too, because
    // the flag is the room's.
    auto received = b.join("g1", {.actor_properties = support::table({{game::byte(253), Value("alice")}})});
    const auto* others =
        game::table_at(response_in(received, game::op::join_game)->parameters, game::key::actor_properties);
    ASSERT_NE(others, nullptr);
    const auto& first = *others->at(Value(1)).get<tavix::ser::value_index::hashtable>();
    EXPECT_EQ(first.at(game::byte(253)), Value("alice"));
    // Just the entry under 253 is overwritten; the rest of what the joiner sent is kept.
    EXPECT_EQ(first.at(Value("x")), Value(1));
    const auto joins = events_in(received, game::ev::join);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(game::table_at(joins[0]->parameters, game::key::actor_properties)->at(game::byte(253)),
              Value("bob"));
}

// ---- the footprint check after a join ----

// A join whose check closes, hides and empties the room, the joiner too: clean under ASan.
TEST_F(GameJoinTest, JoinThatOverflowsTheFootprintEmptiesTheRoom) {
    // alice joins without properties and stays within 200 bytes; bob's 400 characters alone exceed
    // it, so it is his join that triggers the action.
    app->settings.max_room_footprint_bytes = 200;
    app->settings.max_room_footprint_complexity = 0;
    app->settings.max_room_footprint_exceed_action = 2;
    auto a = arrive("alice");
    a.join("g1");
    auto b = arrive("bob");
    auto received =
        b.join("g1", {.actor_properties = support::table({{Value("blob"), Value(std::string(400, 'x'))}})});
    // The join is answered and the closing event delivered before the connection ends, so the
    // joiner learns why it was dropped.
    ASSERT_NE(response_in(received, game::op::join_game), nullptr);
    EXPECT_EQ(events_in(received, game::ev::footprint_closed).size(), 1u);
    EXPECT_TRUE(a.disconnected());
    EXPECT_TRUE(b.disconnected());
    EXPECT_EQ(b.handler->room, nullptr);
    // The room is looked up after the clock has moved, as handlers of ended connections are
    // removed then and may hold it until that point.
    world.advance_ms(1);
    EXPECT_EQ(find_room("g1"), nullptr);
}

// ---- unsolicited joins ----

struct UnsolicitedTest : GameJoinTest {
    // A direct authentication on an unsolicited port: the record names no room.
    Client direct(const std::string& user) {
        auto c = connect(user);
        // Has to be set before authenticating: with no room in the record, the handler would
        // otherwise refuse with 32761 and disconnect. The checks here are EXPECT because gtest's
        // ASSERT macros need a function returning void.
        c.handler->allow_unsolicited = true;
        auto answer = authenticate(c);
        EXPECT_EQ(answer.size(), 1u);
        const auto* response = response_in(answer, game::op::authenticate);
        EXPECT_TRUE(response != nullptr && response->return_code == 0);
        EXPECT_FALSE(c.disconnected());
        EXPECT_EQ(c.handler->room, nullptr);
        return c;
    }
};

TEST_F(UnsolicitedTest, CreateOnChannelZeroJoins) {
    auto a = direct("alice");
    auto received = a.join("fresh", {}, game::op::create_game);
    const auto* response = response_in(received, game::op::create_game);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->return_code, 0);
    EXPECT_TRUE(a.handler->joined());
    auto room = find_room("fresh");
    ASSERT_NE(room, nullptr);
    // The record gets the room's id and pointer on this path, unlike the token path, which clears
    // them once the room is bound.
    EXPECT_EQ(a.handler->peer->persistent->game, room);
    EXPECT_EQ(a.handler->peer->persistent->game_key.game_id, "fresh");
    // The permission is used up by the join, so it cannot bring the connection into another room.
    EXPECT_FALSE(a.handler->allow_unsolicited);
}

TEST_F(UnsolicitedTest, JoinOffChannelZeroBindsAndDrops) {
    auto a = direct("alice");
    a.join("created", {}, game::op::create_game);
    auto b = direct("bob");
    // The last argument is the channel. Off channel zero the request still ties the handler to the
    // room but gets no answer and no actor, so the client has to send it again.
    b.send(game::op::join_game, game::join("created"), 1);
    EXPECT_TRUE(b.take().empty());
    ASSERT_NE(b.handler->room, nullptr);
    EXPECT_FALSE(b.handler->joined());
    // The repeat completes the join although the room is already bound by the dropped request.
    auto received = b.join("created");
    EXPECT_EQ(response_in(received, game::op::join_game)->return_code, 0);
    EXPECT_TRUE(b.handler->joined());
}

TEST_F(UnsolicitedTest, Refusals) {
    auto a = direct("alice");
    auto received = a.join("missing");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(response_in(received, game::op::join_game)->return_code, 32758);
    // The code 32758 is shared with the wrong id refusal of the token path; the text tells the two
    // apart.
    EXPECT_EQ(response_in(received, game::op::join_game)->debug_message, "Game does not exist");
    EXPECT_EQ(a.handler->room, nullptr);

    // JoinGame with CreateIfNotExists makes the room.
    received = a.join("made", {.create_if_not_exists = 1});
    EXPECT_EQ(response_in(received, game::op::join_game)->return_code, 0);

    // A mirrored room is refused as in the token path.
    world.manager->synced_games.push_back({world.room("mirror", app), nullptr});
    auto b = direct("bob");
    received = b.join("mirror");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(response_in(received, game::op::join_game)->return_code, 32761);
    EXPECT_EQ(response_in(received, game::op::join_game)->debug_message, "Not invited to server");
    // Unlike a missing room, a mirrored one ends the connection, as it does when a token names it.
    EXPECT_TRUE(b.disconnected());
}

}  // namespace
