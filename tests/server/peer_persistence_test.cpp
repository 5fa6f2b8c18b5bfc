#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "app.hpp"
#include "handler_base.hpp"
#include "server_manager.hpp"
#include "support/room_world.hpp"
#include "tavix/server/game.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace {

using server::make_persistent_peer;
using server::store_persistent_peer;
using server::take_persistent_peer;
using support::RoomWorld;

struct PersistentTest : ::testing::Test {
    RoomWorld world;
    std::shared_ptr<server::App> app = world.app();

    // Stores a record of `user` and returns its token.
    std::string store(const std::string& user, std::shared_ptr<server::Game> game = nullptr) {
        auto record = make_persistent_peer();
        record->user_id = user;
        record->app = app;
        record->game = std::move(game);
        auto token = record->token;
        store_persistent_peer(*world.manager, std::move(record));
        return token;
    }
    std::size_t stored() const { return world.manager->persistent_peers.size(); }
};

TEST(TokenTest, AlphabetAndLength) {
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::set<std::string> seen;
    std::set<char> characters;
    for (int i = 0; i < 2000; ++i) {
        const auto token = server::generate_token();
        ASSERT_EQ(token.size(), 32u);
        for (char c : token) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << token;
            characters.insert(c);
        }
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // 64,000 draws reach every one of the 62 characters, the last ones of the alphabet included.
    EXPECT_EQ(characters.size(), 62u);
    EXPECT_EQ(make_persistent_peer()->token.size(), 32u);
}

TEST_F(PersistentTest, StoreTakeAndReissue) {
    const auto token = store("alice");
    EXPECT_EQ(stored(), 1u);
    world.advance_ms(29'000);
    auto record = take_persistent_peer(*world.manager, token, true);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->user_id, "alice");
    EXPECT_NE(record->token, token);
    EXPECT_EQ(record->token.size(), 32u);
    EXPECT_EQ(stored(), 0u);
    // Stored again under its new token; the old one is gone for good.
    const auto reissued = record->token;
    store_persistent_peer(*world.manager, std::move(record));
    EXPECT_EQ(take_persistent_peer(*world.manager, token, false), nullptr);
    // Exact match only.
    EXPECT_EQ(take_persistent_peer(*world.manager, reissued.substr(0, 31), false), nullptr);
    EXPECT_NE(take_persistent_peer(*world.manager, reissued, false), nullptr);
}

TEST_F(PersistentTest, RecordWithoutAppIsNotStored) {
    auto record = make_persistent_peer();
    store_persistent_peer(*world.manager, std::move(record));
    EXPECT_NE(record, nullptr);  // stays with the caller
    EXPECT_EQ(stored(), 0u);
}

// Due means strictly past 30,000 ms; a token presented before is taken.
TEST_F(PersistentTest, ExpiryAtThirtySeconds) {
    const auto token = store("alice");
    world.advance_ms(30'000);
    EXPECT_EQ(stored(), 1u);
    world.advance_ms(1);
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(take_persistent_peer(*world.manager, token, false), nullptr);
}

// Stored at 0, taken without reissue at 1 s and stored again at 11 s: the first store's expiry
// removes it at 30 s, not at 41 s.
TEST_F(PersistentTest, RestoredTokenGoesWithTheFirstExpiry) {
    const auto token = store("alice");
    world.advance_ms(1'000);
    auto record = take_persistent_peer(*world.manager, token, false);
    ASSERT_NE(record, nullptr);
    world.advance_ms(10'000);
    store_persistent_peer(*world.manager, std::move(record));
    world.advance_ms(19'000);
    EXPECT_EQ(stored(), 1u);
    world.advance_ms(1);
    EXPECT_EQ(stored(), 0u);
    // The second expiry later finds nothing and touches no other record.
    const auto other = store("bob");
    world.advance_ms(11'000);
    EXPECT_EQ(stored(), 1u);
    EXPECT_NE(take_persistent_peer(*world.manager, other, false), nullptr);
}

TEST_F(PersistentTest, TwoRecordsOneToken) {
    auto first = make_persistent_peer();
    first->user_id = "older";
    first->app = app;
    const auto token = first->token;
    auto second = make_persistent_peer();
    second->user_id = "newer";
    second->app = app;
    second->token = token;
    store_persistent_peer(*world.manager, std::move(first));
    store_persistent_peer(*world.manager, std::move(second));
    auto taken = take_persistent_peer(*world.manager, token, false);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->user_id, "older");
    store_persistent_peer(*world.manager, std::move(taken));
    EXPECT_EQ(stored(), 2u);
    world.advance_ms(30'001);
    EXPECT_EQ(stored(), 0u);
}

// A backlog of due records goes at once, and a due token is refused before the tick sweeps it.
TEST_F(PersistentTest, DueBacklogLeavesPromptly) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 1000; ++i) {
        tokens.push_back(store("u" + std::to_string(i)));
        world.clock.advance_ms(1);
    }
    world.clock.advance_ms(5000);
    const auto late = store("late");
    // Every one of the thousand is due; "late" is not.
    world.clock.advance_ms(25'000);
    // Not swept yet: no tick has run since the clock moved.
    EXPECT_EQ(stored(), 1001u);
    EXPECT_EQ(take_persistent_peer(*world.manager, tokens.front(), false), nullptr);
    EXPECT_EQ(stored(), 1u);
    EXPECT_NE(take_persistent_peer(*world.manager, late, false), nullptr);
    EXPECT_EQ(world.manager->persistent_peers.expiries().size(), 1u);
    // One tick sweeps whatever is due.
    world.clock.advance_ms(5001);
    world.manager->tick();
    EXPECT_TRUE(world.manager->persistent_peers.expiries().empty());
}

TEST_F(PersistentTest, CreatedRoomIsDroppedReservedRoomIsKept) {
    auto created = world.room("created", app);
    auto reserved = world.lobby(app)->create_game("reserved", support::room_server_address, false).value();
    std::weak_ptr<server::Game> weak_created = created;
    std::weak_ptr<server::Game> weak_reserved = reserved;
    store("a", std::move(created));
    store("b", std::move(reserved));
    EXPECT_TRUE(weak_created.expired());
    EXPECT_FALSE(weak_reserved.expired());
    world.advance_ms(30'001);
    EXPECT_TRUE(weak_reserved.expired());
}

TEST_F(PersistentTest, ReleaseClearsOnlyTheOlderRecord) {
    auto room = world.lobby(app)->create_game("r", support::room_server_address, false).value();
    store("a", room);
    store("b", room);
    store("c");
    server::release_persistent_game(*world.manager, room.get());
    std::vector<const server::PeerPersistent*> records;
    for (const auto& r : world.manager->persistent_peers) {
        records.push_back(r.get());
    }
    EXPECT_EQ(records[0]->game, nullptr);
    EXPECT_EQ(records[1]->game, room);
    server::release_persistent_game(*world.manager, room.get());
    EXPECT_EQ(records[1]->game, nullptr);
    // Nobody holds it: nothing happens.
    server::release_persistent_game(*world.manager, room.get());
}

// The handler's destructor hands the connection's record to the store.
TEST_F(PersistentTest, DestroyedHandlerStoresItsRecord) {
    auto peer = world.connect("alice", app);
    const auto token = peer->persistent->token;
    std::weak_ptr<server::Peer> weak = peer;
    peer.reset();
    world.connections.back()->transport->disconnect(false);
    world.advance_ms(1);  // the removal task
    EXPECT_TRUE(weak.expired());
    auto record = take_persistent_peer(*world.manager, token, false);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->user_id, "alice");
    // A connection that never authenticated leaves nothing.
    world.connect_anonymous();
    world.connections.back()->transport->disconnect(false);
    world.advance_ms(1);
    EXPECT_EQ(stored(), 0u);
}

// A reservation ends when its record reserves elsewhere or goes, for a mirrored room too where
// the join happens in another process.
TEST_F(PersistentTest, ReservationsEndWithTheirRecord) {
    auto first = world.room("first", app);
    auto second = world.room("second", app);
    auto record = make_persistent_peer();
    record->user_id = "alice";
    record->app = app;
    first->reserve(*record);
    EXPECT_TRUE(first->expected_users.contains("alice"));
    second->reserve(*record);
    EXPECT_FALSE(first->expected_users.contains("alice"));
    EXPECT_TRUE(second->expected_users.contains("alice"));
    record->game = second;
    // Stored: the created room is let go, the place is kept until the record goes.
    const auto token = record->token;
    store_persistent_peer(*world.manager, std::move(record));
    EXPECT_TRUE(second->expected_users.contains("alice"));
    EXPECT_EQ(second->check_join("bob").code, 0);
    second->max_players = 1;
    EXPECT_EQ(second->check_join("bob").code, 32765);
    world.advance_ms(30'001);
    EXPECT_FALSE(second->expected_users.contains("alice"));
    EXPECT_EQ(second->check_join("bob").code, 0);
    (void)token;
}

// The user's own join ends the place; a later end of the record finds nothing to undo.
TEST_F(PersistentTest, JoinEndsTheReservation) {
    auto room = world.room("r", app);
    auto peer = world.connect("alice", app);
    room->reserve(*peer->persistent);
    room->max_players = 2;
    ASSERT_EQ(world.seat(*room, peer), 1);
    EXPECT_TRUE(room->expected_users.empty());
    EXPECT_TRUE(peer->persistent->reservation.expired());
}

// Stored records hold rooms, lobbies and Apps; the manager's tear-down lets them go while the
// registry they reach is still there.
TEST(PersistentTearDown, StoredRecordsAndTasksGoBeforeTheRegistry) {
    RoomWorld world;
    {
        auto app = world.app();
        auto room = world.lobby(app)->create_game("r", support::room_server_address, false).value();
        room->empty_room_ttl = 5000;
        auto peer = world.connect("u", app);
        world.seat(*room, peer);
        room->remove_peer(peer.get());  // schedules the keep-alive
        auto record = make_persistent_peer();
        record->app = app;
        record->game = room;
        store_persistent_peer(*world.manager, std::move(record));
    }
    world.manager.reset();
    SUCCEED();
}

}  // namespace
