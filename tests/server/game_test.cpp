/*
 * Tests rooms, lobbies and their keys in a simulated world: a test takes an App, gets lobbies or
 * rooms from it, seats connected peers, then checks fields, return values and refusal codes.
 * Lifetimes are probed by holding a weak_ptr and resetting the strong handles in a chosen order,
 * so the place of each reset is part of what is tested. The two fixtures give each test its own
 * world and App, while table tests run all their rows in one world. Rows that reuse a room id
 * depend on the previous row's room being released at the end of the loop body.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "handler_base.hpp"
#include "lobby.hpp"
#include "peer.hpp"
#include "server_manager.hpp"
#include "support/room_world.hpp"
#include "tavix/server/game.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace {

using server::Game;
namespace GameFlag = server::GameFlag;
using support::RoomWorld;

// Compares whole messages, so a log line that merely contains the text is not counted; an empty
// list gives 0. The cast turns the signed difference type of std::count into the int the
// expectations compare with.
int count_of(const std::vector<std::string>& messages, const std::string& text) {
    return static_cast<int>(std::count(messages.begin(), messages.end(), text));
}

// The order of the members matters: world is built first because app's initializer calls it, and
// app is released before world is torn down. Holding app here keeps the App alive after a test's
// last room has gone, so its maps can still be read.
struct GameTest : ::testing::Test {
    RoomWorld world;
    std::shared_ptr<server::App> app = world.app();
};

// ---- lifetimes ----

// The last holder's release tells the listeners, cleans both maps and logs on the manager's logger.
TEST_F(GameTest, LastReleaseTellsListenersCleansMapsAndLogs) {
    auto lobby = world.lobby(app);
    std::vector<std::string> removed;
    // A listener is a pair of callbacks, the first for updates and the second for removal, and
    // either may be null. The removal callback gets a raw pointer to a room whose last reference
    // is already gone, so it copies the id rather than keeping the pointer.
    lobby->add_listener({nullptr, [&](Game* g) { removed.push_back(g->id); }});
    auto room = world.room("g1", app);
    std::weak_ptr<Game> weak = room;
    EXPECT_EQ(app->game_count(), 1u);
    // Nobody was ever seated, so room is the sole holder and the whole release runs inside this
    // call, before the next line.
    room.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(removed, std::vector<std::string>{"g1"});
    EXPECT_EQ(app->game_count(), 0u);
    // The lobby and the App keep separate maps of rooms. Both can be inspected here because lobby
    // and app are still held by the test.
    EXPECT_TRUE(lobby->games.empty());
    EXPECT_FALSE(app->games.contains("g1"));
    EXPECT_EQ(count_of(world.logs.messages(spdlog::level::info), "Game 'g1' in app 'app' is being deleted"),
              1);
}

// A hidden room goes without a word to the listeners.
TEST_F(GameTest, HiddenRoomIsDeletedWithoutListenerCall) {
    auto lobby = world.lobby(app);
    int removed = 0;
    lobby->add_listener({nullptr, [&](Game*) { ++removed; }});
    auto room = world.room("g1", app);
    // Property 254 set to false hides the room, and that alone runs the removal callback. The
    // release further down must not run it again, so the count has to stay at 1.
    room->set_properties(support::table({{support::byte_key(254), false}}));
    EXPECT_EQ(removed, 1);  // hiding told them once
    room.reset();
    EXPECT_EQ(removed, 1);
}

// Rooms hold their lobby, lobbies their App; the App goes with the last of them.
TEST_F(GameTest, RoomsHoldLobbyAndApp) {
    auto room = world.room("g1", app);
    std::weak_ptr<server::App> weak_app = app;
    // The lobby is reached through the room and watched weakly. A local shared_ptr to it would
    // keep the lobby, and with it the App, alive past the room and spoil the checks at the end.
    std::weak_ptr<server::Lobby> weak_lobby = room->lobby;
    // This drops the fixture's own handle. From here on the App lives through the chain from room
    // to lobby to App, which the next two checks confirm.
    app.reset();
    EXPECT_FALSE(weak_app.expired());
    EXPECT_FALSE(weak_lobby.expired());
    room.reset();
    EXPECT_TRUE(weak_lobby.expired());
    EXPECT_TRUE(weak_app.expired());
    // The manager must not resolve the id and version any longer either, so its lookup gives null
    // once the App has gone.
    EXPECT_EQ(server::App::find(*world.manager, "app", "1.0"), nullptr);
}

// The empty-room keep-alive: none with TTL 0, at least the TTL with 5000, none once closed.
TEST_F(GameTest, EmptyRoomTimeToLive) {
    struct Case {
        std::int32_t ttl;
        bool close_first;
        bool alive_after_4999;
    };
    const Case cases[] = {{0, false, false}, {5000, false, true}, {5000, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ttl);
        auto room = world.room("ttl", app);
        room->empty_room_ttl = c.ttl;
        auto peer = world.connect("u1", app);
        ASSERT_EQ(world.seat(*room, peer), 1);
        if (c.close_first) {
            // Closing comes before the last actor leaves and the TTL stays 5000, so the closed
            // state is the one difference between the second and third rows.
            room->close();
        }
        std::weak_ptr<Game> weak = room;
        // The actor leaves while the test still holds the room, so the room becomes empty as a
        // live object. After the reset below, a room that survives must be held by something other
        // than this test.
        EXPECT_TRUE(room->remove_peer(peer.get()));
        room.reset();
        world.advance_ms(4999);
        EXPECT_EQ(!weak.expired(), c.alive_after_4999);
        // This takes the clock to 5001 ms after the room emptied, past the TTL of 5000. The second
        // row is alive at 4999 and gone here; the other two rows were gone at the first check
        // already.
        world.advance_ms(2);
        EXPECT_TRUE(weak.expired());
    }
}

// A kicked handler that held the last reference drops it inside its disconnect; the kick still
// finishes on a live room.
using support::RoomHoldingHandler;

TEST(GameKick, KickedHandlerHoldingTheLastReference) {
    RoomWorld world;
    // The handler type has to be installed before the peers connect, because each connection made
    // below must carry a RoomHoldingHandler.
    support::use_handler<RoomHoldingHandler>(*world.manager);
    auto app = world.app();
    auto room = world.room("k", app);
    std::weak_ptr<Game> weak = room;
    std::vector<server::Peer*> kicked;
    for (int i = 0; i < 3; ++i) {
        auto peer = world.connect("u" + std::to_string(i), app);
        ASSERT_NE(world.seat(*room, peer), 0);
        // The cast gives null if the connection carries another handler type, and the assertion
        // then stops the test before the pointer is used.
        auto* handler = dynamic_cast<RoomHoldingHandler*>(world.connection_of(*peer).handler());
        ASSERT_NE(handler, nullptr);
        handler->room = room;
        kicked.push_back(peer.get());
    }
    // A raw pointer is taken because a shared_ptr would keep the room alive and remove the very
    // case under test. It is valid at the call since three handlers still hold the room, but the
    // last of these references goes during the call, so raw must not be used afterwards.
    Game* raw = room.get();
    room.reset();
    raw->hide_close_and_kick();
    // Whatever keeps the room alive during the kick must have let go by the time the call returns.
    EXPECT_TRUE(weak.expired());
    for (auto& c : world.connections) {
        EXPECT_EQ(c->transport->state, tavix::rudp::RudpConnectionState::disconnected);
    }
}

// ---- room creation ----

TEST_F(GameTest, CreateGameRefusals) {
    auto other_app = world.app("other", "1.0");
    // The limit of 2 is set before any room exists. The accepted rows of the table leave the count
    // at 1: one joins g1, which is already counted, and the other makes its room in another App.
    app->settings.max_game_count = 2;
    auto lobby_a = world.lobby(app, "a");
    auto lobby_b = world.lobby(app, "b");
    auto first = lobby_a->create_game("g1", support::room_server_address, false);
    ASSERT_TRUE(first);
    struct Case {
        std::shared_ptr<server::Lobby> lobby;
        std::string id;
        bool join_if_exists;
        std::int16_t code;  // 0: a room
        std::string text = "";
    };
    const Case cases[] = {
        {lobby_a, "", false, 32758, "Game id can't be empty"},
        {lobby_a, "", true, 32758, "Game id can't be empty"},
        {lobby_a, "g1", false, 32766, "Game id already exists"},
        // Ids are unique over the App's lobbies.
        {lobby_b, "g1", false, 32766, "Game id already exists"},
        {lobby_b, "g1", true, 0, ""},
        // Another App may use the id.
        {world.lobby(other_app, "a"), "g1", false, 0, ""},
    };
    // Holds the accepted rooms so that they outlive their row. Entries follow the order of the
    // accepted rows, so index 0 is the join through lobby_b; moving rows changes what the checks
    // after the loop look at.
    std::vector<std::shared_ptr<Game>> keep;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + (c.join_if_exists ? " join" : ""));
        auto result = c.lobby->create_game(c.id, support::room_server_address, c.join_if_exists);
        if (c.code == 0) {
            ASSERT_TRUE(result);
            keep.push_back(*result);
            continue;
        }
        ASSERT_FALSE(result);
        // A refusal is a complete response: operation code 227, a return code, a text for people
        // and no parameters.
        EXPECT_EQ(result.error().opcode, 227);
        EXPECT_EQ(result.error().return_code, c.code);
        EXPECT_EQ(result.error().debug_message, c.text);
        EXPECT_TRUE(result.error().parameters.empty());
    }
    // Join-if-exists returned the room of the other lobby itself.
    EXPECT_EQ(keep[0], *first);
    // Joining through lobby_b does not move the room: it still belongs to the lobby that created
    // it.
    EXPECT_EQ(keep[0]->lobby, lobby_a);

    // The limit counts rooms of every lobby of the App.
    auto second = lobby_b->create_game("g2", support::room_server_address, false);
    // With g1 in lobby_a and g2 in lobby_b the App now has two rooms, which is its limit, so g3 is
    // refused although lobby_a itself holds a single room.
    ASSERT_TRUE(second);
    auto third = lobby_a->create_game("g3", support::room_server_address, false);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().return_code, 32762);
    EXPECT_EQ(third.error().debug_message, "Game count limit reached!");
    // Join-if-exists of an existing id is not a new room.
    EXPECT_TRUE(lobby_a->create_game("g2", support::room_server_address, true));
    // The arrow reaches the shared_ptr inside the result, so this releases g2. The join just above
    // returned a temporary that is already gone, so g2 ends here, the count falls to 1 and g3
    // fits.
    second->reset();
    EXPECT_TRUE(lobby_a->create_game("g3", support::room_server_address, false));
}

TEST_F(GameTest, ManagerCreateGameTurnsRefusalsIntoTexts) {
    auto lobby = world.manager->get_lobby(app, {"app", "1.0", "L", 0, "g", ""});
    server::GameKey key{"app", "1.0", "L", 0, "g", support::room_server_address};
    // Both calls use the same key and both succeed with the same room, so creating through the
    // manager joins an existing room instead of refusing the id.
    auto a = world.manager->create_game(lobby, key);
    auto b = world.manager->create_game(lobby, key);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
    // Changing just the game id makes the empty id the sole cause of the refusal. The error is
    // then a plain string, not the response with codes that the lobby gives.
    key.game_id = "";
    auto refused = world.manager->create_game(lobby, key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Game id can't be empty");
}

// A new room is reported to every listener, the newest first; a listener removed by its position
// hears nothing more.
TEST_F(GameTest, ListenersNewestFirstRemovedByPosition) {
    auto lobby = world.lobby(app);
    std::vector<int> heard;
    // The returned position is what remove_listener needs later. The second listener's position is
    // not kept, as it stays registered to the end.
    auto first = lobby->add_listener({[&](const std::shared_ptr<Game>&) { heard.push_back(1); }, nullptr});
    lobby->add_listener({[&](const std::shared_ptr<Game>&) { heard.push_back(2); }, nullptr});
    auto third = lobby->add_listener({[&](const std::shared_ptr<Game>&) { heard.push_back(3); }, nullptr});
    auto room = world.room("g", app);
    EXPECT_EQ(heard, (std::vector<int>{3, 2, 1}));
    // Removing one listener must not shift the positions of the others: the third goes first, then
    // the first, and exactly the second must remain.
    lobby->remove_listener(third);
    lobby->remove_listener(first);
    heard.clear();
    // An explicit update runs the same callback as the creation of a room did.
    room->publish_update();
    EXPECT_EQ(heard, std::vector<int>{2});
}

// ---- admission ----

TEST_F(GameTest, CheckJoinTable) {
    // The defaults describe a join that is admitted: created, open, without limits and with nobody
    // inside. Each row therefore names just what differs, and its designated initializers must
    // follow the order of the fields.
    struct Case {
        std::string name;
        bool created = true;
        bool open = true;
        bool closed = false;
        std::uint8_t max_players = 0;
        std::uint8_t per_game = 0;  // the App's max_peers_per_game
        int actors = 0;
        std::uint8_t remote = 0;
        std::vector<std::string> expected = {};
        std::string joiner = "joiner";
        bool joiner_inside = false;  // a live actor of the joiner's user id
        std::uint8_t flags = GameFlag::Default;
        std::int16_t code = 0;
        std::string text = "";
    };
    // Seats in use are local actors, remote players and reservations together. One actor and two
    // remote players fill a room of 3. One actor with reservations for x and y fills it too, but
    // if one of the two is the joiner's own, 1 + 1 leaves a seat free. The actor-number bound is
    // separate from both limits: 4 + 250 = 254 is refused even with no maximum set, and with its
    // own code.
    const std::vector<Case> cases = {
        {.name = "not created", .created = false, .code = 32758, .text = "Game does not exist"},
        {.name = "closed by property", .open = false, .code = 32764, .text = "Game is closed"},
        {.name = "closed for good", .closed = true, .code = 32764, .text = "Game is closed"},
        {.name = "fourth of four", .max_players = 4, .actors = 3},
        {.name = "fifth of four", .max_players = 4, .actors = 4, .code = 32765, .text = "Game is full"},
        {.name = "remote players count",
         .max_players = 3,
         .actors = 1,
         .remote = 2,
         .code = 32765,
         .text = "Game is full"},
        {.name = "reservations count",
         .max_players = 3,
         .actors = 1,
         .expected = {"x", "y"},
         .code = 32765,
         .text = "Game is full"},
        {.name = "own reservation is not counted twice",
         .max_players = 3,
         .actors = 1,
         .expected = {"joiner", "y"}},
        {.name = "App limit",
         .max_players = 10,
         .per_game = 2,
         .actors = 2,
         .code = 32765,
         .text = "Game is full"},
        // An unset room maximum skips only the room's own test.
        {.name = "max 0 under the App limit",
         .per_game = 2,
         .actors = 2,
         .code = 32765,
         .text = "Game is full"},
        {.name = "max 0 without App limit", .actors = 5},
        {.name = "actor-number bound with max 0",
         .actors = 4,
         .remote = 250,
         .code = 32734,
         .text = "Game is full"},
        {.name = "actor-number bound",
         .max_players = 255,
         .remote = 254,
         .code = 32734,
         .text = "Game is full"},
        {.name = "already joined", .joiner_inside = true, .code = 32750, .text = "Game already joined"},
        {.name = "same user allowed without the flag", .joiner_inside = true, .flags = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto room = world.room("cj", app);
        room->flags = c.flags;
        // The settings belong to the App that all rows share, so each row writes this value, also
        // when it is 0; otherwise the limit of an earlier row would carry over.
        app->settings.max_peers_per_game = c.per_game;
        std::vector<std::shared_ptr<server::Peer>> peers;
        for (int i = 0; i < c.actors; ++i) {
            peers.push_back(world.connect("a" + std::to_string(i), app));
            ASSERT_NE(world.seat(*room, peers.back()), 0);
        }
        // This adds one actor with the joiner's user id on top of the number in actors. The join
        // itself needs no second connection, because check_join takes a user id.
        if (c.joiner_inside) {
            peers.push_back(world.connect(c.joiner, app));
            ASSERT_NE(world.seat(*room, peers.back()), 0);
        }
        // The state under test is written after the seats are filled, so filling the room does not
        // depend on the closed, full or missing state that the row describes.
        room->created = c.created;
        room->is_open = c.open;
        room->closed = c.closed;
        room->max_players = c.max_players;
        room->remote_player_count = c.remote;
        room->expected_users.insert(c.expected.begin(), c.expected.end());
        const auto answer = room->check_join(c.joiner);
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.message, c.text);
    }
}

// ---- actors ----

TEST_F(GameTest, ActorNumbering) {
    struct Case {
        std::string name;
        std::int32_t last_given;
        std::vector<std::int32_t> in_use;
        std::int32_t expected;
    };
    // Actor numbers run from 1 to 254. One list takes every number and the other leaves just 7
    // free.
    std::vector<std::int32_t> all_but_7;
    std::vector<std::int32_t> all;
    for (std::int32_t n = 1; n <= 254; ++n) {
        all.push_back(n);
        if (n != 7) {
            all_but_7.push_back(n);
        }
    }
    const std::vector<Case> cases = {
        {"fresh room", 0, {}, 1},
        {"next after the last", 1, {1}, 2},
        {"wrap after 254", 254, {254}, 1},
        {"numbers in use are skipped", 3, {4, 5}, 6},
        {"wrap skips used low numbers", 253, {254, 1, 2}, 3},
        // The only free number is the last one given.
        {"the last-given number free again", 7, all_but_7, 7},
        {"all taken", 100, all, 0},
        {"all taken from 0", 0, all, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto room = world.room("nums", app);
        // Actors with fixed numbers on live connections.
        std::vector<std::shared_ptr<server::Peer>> peers;
        // The actors are put straight into the list, past make_peer and add_peer, so that their
        // numbers are exactly those of the row. An actor refers to its connection weakly, which is
        // why the peers vector has to hold the connections until the end of the row.
        for (auto n : c.in_use) {
            peers.push_back(world.connect("u" + std::to_string(n), app));
            server::GamePeer actor;
            actor.peer = peers.back();
            actor.actor_id = n;
            room->peers.push_back(std::move(actor));
        }
        room->last_actor_number = c.last_given;
        auto joiner = world.connect("joiner", app);
        // The search starts after the last number given and wraps from 254 to 1. From 3 with 4 and
        // 5 in use it finds 6; from 253 with 254, 1 and 2 in use it wraps and finds 3. It has to
        // come round to the starting number as well, or the row where just 7 is free would fail.
        auto actor = room->make_peer(joiner);
        EXPECT_EQ(actor.actor_id, c.expected);
        // Number 0 means that no number was free, and such an actor carries no connection.
        // Otherwise it refers to the joiner.
        EXPECT_EQ(actor.peer.expired(), c.expected == 0);
        // Group 0, and no other, is set from the start, even in the actor that got no number.
        EXPECT_TRUE(actor.interest_groups.test(0));
        EXPECT_EQ(actor.interest_groups.count(), 1u);
    }
}

TEST_F(GameTest, MakePeerWithoutRecordAndExposedUserId) {
    auto room = world.room("g", app);
    EXPECT_EQ(room->make_peer(nullptr).actor_id, 0);
    EXPECT_EQ(room->make_peer(world.connect_anonymous()).actor_id, 0);
    // Neither a null connection nor one without a user record uses up a number.
    EXPECT_EQ(room->last_actor_number, 0);
    room->flags |= GameFlag::ExposeUserId;
    auto actor = room->make_peer(world.connect("alice", app));
    // With the flag set, the user id appears among the actor's own properties under byte key 253.
    EXPECT_EQ(actor.props.at(support::byte_key(253)), tavix::ser::Value("alice"));
}

TEST_F(GameTest, AddPeerRefusalsAndReservationEnds) {
    auto room = world.room("g", app);
    auto alice = world.connect("alice", app);
    room->expected_users.insert("alice");
    ASSERT_EQ(world.seat(*room, alice), 1);
    // Taking the seat uses up the reservation, so the user is not counted both as an actor and as
    // expected.
    EXPECT_FALSE(room->expected_users.contains("alice"));
    // The same number again.
    auto bob = world.connect("bob", app);
    server::GamePeer duplicate;
    duplicate.peer = bob;
    duplicate.actor_id = 1;
    EXPECT_EQ(room->add_peer(std::move(duplicate)), nullptr);
    // The same user again under CheckUserOnJoin.
    auto alice2 = world.connect("alice", app);
    EXPECT_EQ(world.seat(*room, alice2), 0);
    // The complement is computed as int, so it is cast back to the width of the flags. Clearing
    // this single bit leaves the other flags as they were.
    room->flags &= static_cast<std::uint8_t>(~GameFlag::CheckUserOnJoin);
    // The refused attempt just before used up number 2, so this one gets 3: numbers move on even
    // when the actor is then turned down.
    EXPECT_EQ(world.seat(*room, alice2), 3);
    // A gone connection.
    server::GamePeer gone;
    // Number 9 is free and the peer is left empty, so the missing connection is what makes
    // add_peer return null.
    gone.actor_id = 9;
    EXPECT_EQ(room->add_peer(std::move(gone)), nullptr);
}

TEST_F(GameTest, RemovePeerCleansDeadConnectionsAndHandsMasterOn) {
    auto room = world.room("g", app);
    std::vector<std::shared_ptr<server::Peer>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(world.connect("u" + std::to_string(i), app));
        ASSERT_EQ(world.seat(*room, peers.back()), i + 1);
    }
    // Actor 2's connection dies without leaving: its handler, the Peer's only owner, goes.
    auto& transport = *world.connection_of(*peers[1]).transport;
    // The callbacks are detached before the handler is destroyed, so a later transport event
    // cannot call into it. The transport has to be looked up while peers[1] is still set.
    transport.on_state_change = nullptr;
    transport.on_command = nullptr;
    transport.on_log = nullptr;
    // Both owners must go, the test's handle here and the handler below; until then the actor's
    // weak reference does not expire. The predicate skips handlers without a user record, since it
    // reads the user id from that record.
    peers[1].reset();
    std::erase_if(world.manager->handlers,
                  [&](const auto& h) { return h->peer->persistent && h->peer->persistent->user_id == "u1"; });
    EXPECT_EQ(room->find_peer(nullptr)->actor_id, 2);  // a gone connection matches null

    // The master (1) leaves: the dead actor goes too, and the longest-present actor is master.
    EXPECT_TRUE(room->remove_peer(peers[0].get()));
    // Four actors less the leaver and the dead actor 2 leave 3 and 4. One call removes both, and
    // the master number must not pass to the dead actor although it is next in the list.
    ASSERT_EQ(room->peers.size(), 2u);
    EXPECT_EQ(room->master_client_id, 3);
    // A connection that is not in the room.
    EXPECT_FALSE(room->remove_peer(peers[0].get()));
    // Null matched the dead actor earlier; now that it has been cleaned up, no entry matches.
    EXPECT_FALSE(room->remove_peer(nullptr));
    // A non-master leaves: the master stays.
    EXPECT_TRUE(room->remove_peer(peers[3].get()));
    EXPECT_EQ(room->master_client_id, 3);
    // The last actor leaves: the master number stays in the empty room.
    EXPECT_TRUE(room->remove_peer(peers[2].get()));
    EXPECT_TRUE(room->peers.empty());
    EXPECT_EQ(room->master_client_id, 3);
}

// Each change of the actor list is published to the listeners.
TEST_F(GameTest, AddAndRemovePublish) {
    auto lobby = world.lobby(app);
    auto room = world.room("g", app);
    std::vector<std::uint8_t> counts;
    // Registered after the room exists, so its creation is not recorded. Byte key 252 of the lobby
    // properties holds the player count, and get throws if the value is not a byte.
    lobby->add_listener(
        {[&](const std::shared_ptr<Game>& g) {
             counts.push_back(
                 g->lobby_properties().at(support::byte_key(252)).get<tavix::ser::value_index::byte>());
         },
         nullptr});
    auto peer = world.connect("u", app);
    world.seat(*room, peer);
    room->remove_peer(peer.get());
    // The counts are 1 after the seat and 0 after the leave, so a change is published after the
    // list has been altered, not before.
    EXPECT_EQ(counts, (std::vector<std::uint8_t>{1, 0}));
}

// ---- close ----

TEST_F(GameTest, CloseKeepsOnlyLobbyListedProperties) {
    auto room = world.room("g", app);
    auto peer = world.connect("u", app);
    world.seat(*room, peer);
    // Byte key 250 holds the names of the properties that the lobby may see. C0 and mode are
    // listed and must survive the close; secret is not and must go.
    room->set_properties(support::table(
        {{"C0", 1},
         {"mode", "x"},
         {"secret", 2},
         {support::byte_key(250), tavix::ser::Value(std::vector<std::string>{"C0", "mode"})}}));
    room->set_actor_properties(1, support::table({{"hp", 3}}));
    room->expected_users.insert("v");
    room->events.push_back({});
    room->close();
    EXPECT_FALSE(room->is_open);
    EXPECT_TRUE(room->closed);
    EXPECT_TRUE(room->events.empty());
    EXPECT_TRUE(room->expected_users.empty());
    // Two entries remain, C0 and mode, so the list under 250 is itself dropped.
    EXPECT_EQ(room->properties.size(), 2u);
    EXPECT_TRUE(room->properties.contains("C0"));
    EXPECT_TRUE(room->properties.contains("mode"));
    // The actor is still found but has lost its properties: the close empties what actors carry
    // without unseating them.
    EXPECT_TRUE(room->find_actor(1)->props.empty());
    EXPECT_EQ(room->check_join("w").code, 32764);
    // Actors stay in a closed room.
    EXPECT_EQ(room->peers.size(), 1u);
}

// ---- identity ----

TEST_F(GameTest, KeyMatchesAndIdentity) {
    auto room = world.room("g", app);
    const auto key = room->key();
    EXPECT_EQ(key.app_id, "app");
    EXPECT_EQ(key.app_version, "1.0");
    EXPECT_EQ(key.lobby_name, "");
    EXPECT_EQ(key.game_id, "g");
    EXPECT_EQ(key.game_server_address, support::room_server_address);
    // Lobby name, lobby type and server address all differ here and the key still matches. A
    // different version or game id, as in the next two lines, is enough to fail.
    EXPECT_TRUE(room->matches_key({"app", "1.0", "other lobby", 3, "g", "elsewhere"}));
    EXPECT_FALSE(room->matches_key({"app", "2.0", "", 0, "g", ""}));
    EXPECT_FALSE(room->matches_key({"app", "1.0", "", 0, "h", ""}));

    tavix::ser::Dictionary parameters;
    room->write_identity(parameters);
    const auto read = server::GameKey::from_parameters(parameters);
    EXPECT_EQ(read.app_id, "app");
    EXPECT_EQ(read.lobby_type, 0);
    EXPECT_EQ(read.game_id, "g");
    EXPECT_EQ(read.game_server_address, support::room_server_address);
    // One entry for each of the six fields of the key; the empty lobby name is written too.
    EXPECT_EQ(parameters.size(), 6u);
}

TEST(GameKeyTest, WriteIdentityRules) {
    struct Case {
        server::GameKey key;
        std::vector<unsigned char> keys;
    };
    // An empty game id leaves out 230 and 255, so the address is not written without a game id
    // even when it is set. An empty app id writes nothing at all.
    const Case cases[] = {
        {{"app", "1", "L", 2, "g", "addr"}, {212, 213, 220, 224, 230, 255}},
        {{"app", "1", "L", 2, "", "addr"}, {212, 213, 220, 224}},
        {{"", "1", "L", 2, "g", "addr"}, {}},
    };
    for (const auto& c : cases) {
        tavix::ser::Dictionary parameters;
        c.key.write_identity(parameters);
        std::vector<unsigned char> written;
        for (const auto& [k, v] : parameters) {
            written.push_back(k);
        }
        // The comparison depends on order, so the expected lists must be in the order in which the
        // dictionary is iterated.
        EXPECT_EQ(written, c.keys);
    }
}

TEST(GameKeyTest, FromParametersTypes) {
    tavix::ser::Dictionary parameters;
    // Missing entries are no error: the fields keep their defaults, here an empty id.
    EXPECT_EQ(server::GameKey::from_parameters(parameters).game_id, "");
    parameters[212] = tavix::ser::Value(7);  // a 32-bit integer, not a byte
    // Reading a variant as a type it does not hold throws, and the integer 7 is not converted to a
    // byte.
    EXPECT_THROW(server::GameKey::from_parameters(parameters), std::bad_variant_access);
    EXPECT_THROW(server::LobbyKey::from_parameters(parameters), std::bad_variant_access);
    // The lobby type is corrected first, so that the next throw can come from the number stored
    // where the game id should be text.
    parameters[212] = tavix::ser::Value(static_cast<unsigned char>(7));
    parameters[255] = tavix::ser::Value(5);
    EXPECT_THROW(server::GameKey::from_parameters(parameters), std::bad_variant_access);
}

// The old texts are freed and their memory reused; the key must read its own copies. The key is
// rebased twice into the same buffer, the second time from views into that buffer.
TEST(RebaseViewsTest, OwnsItsTextsAcrossReuse) {
    std::string storage = "previous content that is long enough to be on the heap";
    // The texts sit behind unique_ptr so that the test can free them at a chosen moment, while the
    // key still refers to them.
    auto app = std::make_unique<std::string>("application-id-long-enough-for-the-heap");
    auto game = std::make_unique<std::string>("game-id-long-enough-for-the-heap-as-well");
    server::GameKey key{*app, "1.0", "", 2, *game, "127.0.0.1:5056"};
    server::rebase_views(key, storage);
    // Overwriting at the same length keeps the same memory. A view still pointing at the old text
    // would read x here, instead of passing by luck on bytes left behind in freed memory.
    app->assign(app->size(), 'x');
    game->assign(game->size(), 'y');
    app.reset();
    game.reset();
    EXPECT_EQ(key.app_id, "application-id-long-enough-for-the-heap");
    EXPECT_EQ(key.game_id, "game-id-long-enough-for-the-heap-as-well");
    EXPECT_TRUE(key.lobby_name.empty());
    EXPECT_EQ(key.lobby_type, 2);
    // The empty lobby name stores nothing.
    EXPECT_EQ(storage,
              "application-id-long-enough-for-the-heap1.0game-id-long-enough-for-the-heap-as-well"
              "127.0.0.1:5056");
    // Again, into the same buffer, with a longer text added: the old buffer must not be read after
    // it has been reallocated.
    std::string longer(200, 'z');
    // The total grows from 96 characters to 296, while the other fields are views into storage
    // itself. The new text has to be complete before the old buffer is given up.
    key.lobby_name = longer;
    server::rebase_views(key, storage);
    // The source is overwritten after the rebase, so the z check below holds only if the key reads
    // its own copy.
    longer.assign(200, 'q');
    EXPECT_EQ(key.app_id, "application-id-long-enough-for-the-heap");
    EXPECT_EQ(key.lobby_name, std::string(200, 'z'));
    EXPECT_EQ(key.game_server_address, "127.0.0.1:5056");
}

}  // namespace

namespace {

// Holding app here keeps the App alive while a test drops its lobbies, so app->lobbies can still
// be read afterwards.
struct LobbyTest : ::testing::Test {
    support::RoomWorld world;
    std::shared_ptr<server::App> app = world.app();
};

// Lobbies are per (name, type), ordered by name then type, and leave the App's map when they go.
TEST_F(LobbyTest, LobbyMapOrderAndDeleter) {
    // The lobbies are made in the order ab, a with 2, a with 0, which differs from the sorted
    // order. The list read from the map below therefore shows sorting and not insertion.
    auto ab = world.lobby(app, "ab", 0);
    auto a2 = world.lobby(app, "a", 2);
    auto a0 = world.lobby(app, "a", 0);
    EXPECT_NE(a0, a2);
    EXPECT_EQ(world.lobby(app, "a", 0), a0);
    std::vector<std::pair<std::string, int>> order;
    for (const auto& [key, weak] : app->lobbies) {
        order.emplace_back(std::string(key.first), key.second);
    }
    EXPECT_EQ(order, (std::vector<std::pair<std::string, int>>{{"a", 0}, {"a", 2}, {"ab", 0}}));
    a2.reset();
    EXPECT_EQ(app->lobbies.size(), 2u);
    // A room holds its lobby.
    auto room = ab->create_game("g", support::room_server_address, false).value();
    // The count stays at 2 because the room keeps its lobby after this handle is gone. Releasing
    // the room then ends both, and a0 is the one lobby left.
    ab.reset();
    EXPECT_EQ(app->lobbies.size(), 2u);
    room.reset();
    EXPECT_EQ(app->lobbies.size(), 1u);
}

// Players of the rooms held here, plus the App's stored records; a mirror's remote players are
// not counted.
TEST_F(LobbyTest, PeerAndGameCounts) {
    auto lobby_a = world.lobby(app, "a");
    auto lobby_b = world.lobby(app, "b");
    auto r1 = lobby_a->create_game("r1", support::room_server_address, false).value();
    auto r2 = lobby_b->create_game("r2", support::room_server_address, false).value();
    // Five remote players are set on r1, yet lobby_a must still report its two seated actors.
    r1->remote_player_count = 5;
    for (int i = 0; i < 3; ++i) {
        // The handle from connect is a temporary, but the connection's handler owns the peer, so
        // the seat stays taken. Peers 0 and 1 go to r1 and peer 2 to r2.
        world.seat(i < 2 ? *r1 : *r2, world.connect("u" + std::to_string(i), app));
    }
    EXPECT_EQ(lobby_a->peer_count(), 2u);
    EXPECT_EQ(lobby_b->peer_count(), 1u);
    EXPECT_EQ(app->game_count(), 2u);
    auto other = world.app("other", "1.0");
    auto record = server::make_persistent_peer();
    // The record names its App before it is stored, since that is what assigns it to a count.
    // After the move record is empty and gets a new object before it is used again.
    record->app = app;
    server::store_persistent_peer(*world.manager, std::move(record));
    record = server::make_persistent_peer();
    record->app = other;
    server::store_persistent_peer(*world.manager, std::move(record));
    // Three seated actors and one stored record make 4; the other App has no rooms and counts its
    // one record.
    EXPECT_EQ(app->peer_count(), 4u);
    EXPECT_EQ(other->peer_count(), 1u);
}

TEST_F(LobbyTest, IdentityWriting) {
    auto lobby = world.lobby(app, "", 3);
    tavix::ser::Dictionary parameters;
    lobby->write_identity(parameters);
    EXPECT_EQ(parameters.size(), 4u);
    // An empty lobby name is still written, as an empty text. A missing entry would read as null
    // and fail this comparison.
    EXPECT_EQ(parameters.get_or_null(213), tavix::ser::Value(""));
    EXPECT_EQ(parameters.get_or_null(212), tavix::ser::Value(static_cast<unsigned char>(3)));
    const auto key = server::LobbyKey::from_parameters(parameters);
    EXPECT_EQ(key.app_id, "app");
    EXPECT_EQ(key.lobby_type, 3);
    tavix::ser::Dictionary none;
    // As with room keys, an empty app id suppresses the whole identity, although the other fields
    // are set.
    server::LobbyKey{"", "1.0", "L", 1}.write_identity(none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
