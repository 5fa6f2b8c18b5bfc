#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipc.hpp"
#include "lobby.hpp"
#include "server_manager.hpp"
#include "subprocess.hpp"
#include "support/room_world.hpp"
#include "support/server_process.hpp"
#include "tavix/server/game.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace {

using server::Game;
using server::ServerManager;
using support::byte_key;
using support::table;
using tavix::ser::Value;

constexpr const char* address_a = "127.0.0.1:46201";
constexpr const char* address_b = "127.0.0.1:46202";

server::ServerConfig child_entry(std::uint16_t port, const char* address) {
    auto entry = support::entry_of(server::ServerType::GameServer, port);
    entry.subprocess = true;
    entry.external_address = address;
    return entry;
}

// A parent with two game-server children, all three in this process: the parent starts its
// children through the start hook, and each child manager is built from its end of the link, as a
// child process builds it.
struct SyncTest : ::testing::Test {
    support::FakeClock clock;
    support::LogCapture logs;
    std::function<void(const std::string&)> previous_starter = server::handle_start_subprocess;
    std::vector<int> child_ends;
    // Seats go after the managers they serve (declared first, destroyed last).
    std::unique_ptr<support::Seats> seats_a;
    std::unique_ptr<support::Seats> seats_b;
    std::unique_ptr<support::Seats> seats_parent;
    std::unique_ptr<ServerManager> parent;
    std::unique_ptr<ServerManager> child_a;
    std::unique_ptr<ServerManager> child_b;

    void SetUp() override {
        server::handle_start_subprocess = [this](const std::string& handle) {
            child_ends.push_back(::dup(std::stoi(handle)));
        };
        auto config = support::quiet_config();
        config.servers = {child_entry(46201, address_a), child_entry(46202, address_b)};
        parent = std::make_unique<ServerManager>(std::move(config));
        parent->socket_wait_ms = 1;
        ASSERT_EQ(child_ends.size(), 2u);
        child_a =
            std::make_unique<ServerManager>(server::IPC(static_cast<server::IPC::Socket>(child_ends[0])));
        child_b =
            std::make_unique<ServerManager>(server::IPC(static_cast<server::IPC::Socket>(child_ends[1])));
        child_a->socket_wait_ms = 1;
        child_b->socket_wait_ms = 1;
        seats_a = std::make_unique<support::Seats>(*child_a);
        seats_b = std::make_unique<support::Seats>(*child_b);
        seats_parent = std::make_unique<support::Seats>(*parent);
    }
    void TearDown() override {
        child_a.reset();
        child_b.reset();
        parent.reset();
        server::handle_start_subprocess = previous_starter;
    }

    // Lets every message travel: parent reads its children, each child its parent.
    void pump() {
        for (int round = 0; round < 4; ++round) {
            parent->tick();
            if (child_a) {
                child_a->tick();
            }
            if (child_b) {
                child_b->tick();
            }
        }
    }
    static std::shared_ptr<Game> mirror_of(ServerManager& manager, const std::string& id) {
        for (const auto& synced : manager.synced_games) {
            if (synced.game->id == id) {
                return synced.game;
            }
        }
        return nullptr;
    }
    // A room of child A, published and carried everywhere.
    std::shared_ptr<Game> publish_in_a(const std::string& id) {
        auto room = seats_a->room(id, seats_a->app(), address_a);
        room->publish_update();
        pump();
        return room;
    }
};

TEST_F(SyncTest, FirstPublicationMirrorsTheRoomInTheParent) {
    auto app = seats_a->app();
    auto room = seats_a->lobby(app, "L", 3)->create_game("g", address_a, false).value();
    pump();
    EXPECT_EQ(mirror_of(*parent, "g"), nullptr);  // created, not yet published
    room->set_properties(table({{byte_key(250), Value(std::vector<std::string>{"C0"})},
                                {"C0", Value(5)},
                                {"x", Value(1)},
                                {byte_key(255), Value(static_cast<unsigned char>(4))}}));
    pump();
    auto mirror = mirror_of(*parent, "g");
    ASSERT_NE(mirror, nullptr);
    EXPECT_EQ(mirror->app().id, "app");
    EXPECT_EQ(mirror->lobby->name, "L");
    EXPECT_EQ(mirror->lobby->type, 3);
    EXPECT_EQ(mirror->server_address, address_a);
    EXPECT_FALSE(mirror->created);
    EXPECT_EQ(mirror->remote_player_count, 0);
    EXPECT_EQ(mirror->max_players, 4);
    EXPECT_EQ(mirror->lobby_property_keys, std::vector<std::string>{"C0"});
    EXPECT_EQ(mirror->properties.size(), 1u);
    EXPECT_EQ(mirror->properties.at("C0"), Value(5));

    // Players make it created.
    room->created = true;
    auto peer = seats_a->connect("alice", app);
    ASSERT_EQ(seats_a->seat(*room, peer), 1);
    pump();
    EXPECT_TRUE(mirror->created);
    EXPECT_EQ(mirror->remote_player_count, 1);
    EXPECT_EQ(mirror->lobby_properties().at(byte_key(252)), Value(static_cast<unsigned char>(1)));
    EXPECT_TRUE(mirror->peers.empty());
    // The parent's lobby counts no remote players as its own.
    EXPECT_EQ(mirror->lobby->peer_count(), 0u);
}

TEST_F(SyncTest, ChangesFollowAndVisibilityHidesTheMirror) {
    auto app = seats_a->app();
    auto room = seats_a->room("g", app, address_a);
    room->set_properties(table({{byte_key(250), Value(std::vector<std::string>{"C0", "mode"})},
                                {"C0", Value(1)},
                                {"mode", Value("ffa")}}));
    pump();
    auto mirror = mirror_of(*parent, "g");
    ASSERT_NE(mirror, nullptr);
    int updates = 0;
    int removes = 0;
    mirror->lobby->add_listener(
        {[&](const std::shared_ptr<Game>&) { ++updates; }, [&](Game*) { ++removes; }});

    // A key dropped from the listing at the source goes from the mirror.
    room->set_properties(
        table({{byte_key(250), Value(std::vector<std::string>{"mode"})}, {"mode", Value("ctf")}}));
    pump();
    EXPECT_EQ(mirror->properties.size(), 1u);
    EXPECT_EQ(mirror->properties.at("mode"), Value("ctf"));
    EXPECT_EQ(updates, 1);

    room->set_properties(table({{byte_key(254), Value(false)}}));
    pump();
    EXPECT_FALSE(mirror->is_visible);
    EXPECT_EQ(removes, 1);
    room->set_properties(table({{byte_key(254), Value(true)}}));
    pump();
    EXPECT_TRUE(mirror->is_visible);
    EXPECT_EQ(updates, 2);
    // Client game lists keep their table: no names, no visibility.
    EXPECT_FALSE(mirror->lobby_properties().contains(byte_key(250)));
    EXPECT_FALSE(mirror->lobby_properties().contains(byte_key(254)));
}

TEST_F(SyncTest, RemovalDropsTheMirrorsEverywhere) {
    auto room = publish_in_a("g");
    std::weak_ptr<Game> in_parent = mirror_of(*parent, "g");
    std::weak_ptr<Game> in_b = mirror_of(*child_b, "g");
    ASSERT_FALSE(in_parent.expired());
    ASSERT_FALSE(in_b.expired());
    room.reset();
    pump();
    EXPECT_TRUE(in_parent.expired());
    EXPECT_TRUE(in_b.expired());
    EXPECT_TRUE(parent->synced_games.empty());
    EXPECT_TRUE(child_b->synced_games.empty());
}

// A child that goes takes its rooms with it, in the parent and, relayed, in the other children.
TEST_F(SyncTest, ALostChildLinkDropsItsRooms) {
    auto app_b = seats_b->app();
    auto room_b = seats_b->room("h", app_b, address_b);
    room_b->publish_update();
    auto room = publish_in_a("g");
    std::weak_ptr<Game> in_parent = mirror_of(*parent, "g");
    std::weak_ptr<Game> in_b = mirror_of(*child_b, "g");
    ASSERT_FALSE(in_parent.expired());
    ASSERT_FALSE(in_b.expired());
    room.reset();
    // The child ends: its manager goes with its link. It announces nothing on its way out, so
    // neither its own rooms nor its mirror of the other child's room are removed by a message.
    seats_a->connections.clear();
    auto keep_alive = std::move(child_a);
    keep_alive.reset();
    pump();
    EXPECT_TRUE(in_parent.expired());
    EXPECT_TRUE(in_b.expired());
    // The other child's room is still mirrored.
    EXPECT_NE(mirror_of(*parent, "h"), nullptr);
    // The dead room no longer counts against the App's room limit.
    auto parent_app = server::App::find(*parent, "app", "1.0");
    ASSERT_NE(parent_app, nullptr);
    EXPECT_EQ(parent_app->game_count(), 1u);
}

// Changes are relayed to the other child, never back to their source.
TEST_F(SyncTest, RelayedToTheOtherChildNeverBack) {
    auto app = seats_a->app();
    auto room = seats_a->room("g", app, address_a);
    room->set_properties(table({{byte_key(255), Value(static_cast<unsigned char>(6))}}));
    pump();
    auto in_b = mirror_of(*child_b, "g");
    ASSERT_NE(in_b, nullptr);
    EXPECT_EQ(in_b->max_players, 6);
    EXPECT_TRUE(child_a->synced_games.empty());
    room->set_properties(table({{byte_key(255), Value(static_cast<unsigned char>(7))}}));
    pump();
    EXPECT_EQ(in_b->max_players, 7);
    EXPECT_TRUE(child_a->synced_games.empty());
    // The source's own room is untouched by the relays.
    EXPECT_EQ(room->remote_player_count, 0);
}

// A record sent by the parent is stored in the children for 30,000 ms and taken there by token.
TEST_F(SyncTest, PersistentPeerIsStoredInTheChildren) {
    auto app = seats_parent->app();
    auto with_room = server::make_persistent_peer();
    with_room->user_id = "alice";
    with_room->app = app;
    with_room->game_key = {"app", "1.0", "L", 0, "g", address_a};
    with_room->keep_key();
    auto app_only = server::make_persistent_peer();
    app_only->user_id = "bob";
    app_only->app = app;
    server::send_persistent_peer(*parent, *with_room);
    server::send_persistent_peer(*parent, *app_only);
    pump();
    ASSERT_EQ(child_a->persistent_peers.size(), 2u);
    ASSERT_EQ(child_b->persistent_peers.size(), 2u);
    // Not passed on, and not stored by the sender.
    EXPECT_TRUE(parent->persistent_peers.empty());

    auto taken = server::take_persistent_peer(*child_a, with_room->token, false);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->user_id, "alice");
    ASSERT_NE(taken->app, nullptr);
    EXPECT_EQ(taken->app->id, "app");
    EXPECT_EQ(taken->game_key.game_id, "g");
    EXPECT_EQ(taken->game_key.lobby_name, "L");
    EXPECT_EQ(taken->game_key.game_server_address, address_a);
    EXPECT_EQ(taken->game, nullptr);
    auto only_app = server::take_persistent_peer(*child_a, app_only->token, false);
    ASSERT_NE(only_app, nullptr);
    EXPECT_TRUE(only_app->game_key.game_id.empty());
    EXPECT_EQ(only_app->game_key.app_id, "app");

    clock.advance_ms(30'001);
    pump();
    EXPECT_TRUE(child_b->persistent_peers.empty());
}

// A message for a room of the parent's own, reserved there, takes over the reservation's hold.
TEST_F(SyncTest, MirroringAReservedRoomReleasesTheRecord) {
    auto app = seats_parent->app();
    auto reserved = seats_parent->lobby(app)->create_game("g", address_a, false).value();
    auto record = server::make_persistent_peer();
    record->app = app;
    record->game = reserved;
    server::store_persistent_peer(*parent, std::move(record));
    auto child_app = seats_a->app();
    auto room = seats_a->room("g", child_app, address_a);
    room->publish_update();
    pump();
    EXPECT_EQ(mirror_of(*parent, "g"), reserved);
    EXPECT_EQ(parent->persistent_peers.front().game, nullptr);
}

// ---- failures, applied directly to one manager ----

struct SyncFailureTest : ::testing::Test {
    support::TempDir dir;
    std::unique_ptr<support::RoomWorld> world;

    // With a settings database without rows no App can be made.
    void make_world(bool with_database) {
        world.reset();
        auto config = support::room_config();
        if (with_database) {
            config.SettingsDatabase = dir.path() + "/settings.db";
        }
        world = std::make_unique<support::RoomWorld>(std::move(config));
    }
    std::vector<std::string> apply(std::uint8_t code, tavix::ser::Dictionary parameters) {
        tavix::ser::EventMessage message;
        message.code = code;
        message.parameters = std::move(parameters);
        const auto before = world->logs.messages(spdlog::level::err).size();
        world->manager->handle_ipc_sync(message);
        auto all = world->logs.messages(spdlog::level::err);
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
};

TEST_F(SyncFailureTest, ErrorLogs) {
    auto identity = [](const char* app, const char* game, std::optional<Value> address) {
        tavix::ser::Dictionary p;
        p[224] = Value(app);
        p[220] = Value("1.0");
        p[213] = Value("");
        p[212] = Value(static_cast<unsigned char>(0));
        if (game != nullptr) {
            p[255] = Value(game);
        }
        if (address) {
            p[230] = *address;
        }
        return p;
    };
    auto with_token = [](tavix::ser::Dictionary p, std::optional<Value> token, std::optional<Value> user) {
        if (token) {
            p[221] = *token;
        }
        if (user) {
            p[225] = *user;
        }
        return p;
    };
    // Without settings rows nothing has an App; the other cases need a manager without a database.
    struct Case {
        std::string name;
        bool with_database;
        std::uint8_t code;
        tavix::ser::Dictionary parameters;
        std::string error;  // empty: nothing logged
    };
    const std::vector<Case> cases = {
        {"no application", true, 0, identity("app", "g", Value(support::room_server_address)),
         "Failed to synchronize game via IPC: Unable to get matching application"},
        {"no address", false, 0, identity("app", "g", std::nullopt),
         "Failed to synchronize game via IPC: Unable to get matching address"},
        {"empty address", false, 0, identity("app", "g", Value("")),
         "Failed to synchronize game via IPC: Unable to get matching address"},
        {"address not a string", false, 0, identity("app", "g2", Value(5)), ""},
        {"no game id", false, 0, identity("app", nullptr, Value(support::room_server_address)),
         "Failed to synchronize game via IPC: Unable to create matching game"},
        {"token missing", false, 2,
         with_token(identity("app", nullptr, std::nullopt), std::nullopt, Value("u")),
         "Failed to decode persistent peer received via IPC: Could not get token string"},
        {"token not a string", false, 2,
         with_token(identity("app", nullptr, std::nullopt), Value(1), Value("u")),
         "Failed to decode persistent peer received via IPC: Could not get token string"},
        {"user id missing", false, 2,
         with_token(identity("app", nullptr, std::nullopt), Value("t"), std::nullopt),
         "Failed to decode persistent peer received via IPC: Could not get user id string"},
        {"no app for the record", true, 2,
         with_token(identity("app", nullptr, std::nullopt), Value("t"), Value("u")),
         "Failed to store persistent peer received via IPC: Could not get associated app"},
        {"unknown code", false, 9, identity("app", "g", Value(support::room_server_address)), ""},
        {"removal of an unknown room", false, 1, identity("app", "g", Value(support::room_server_address)),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_world(c.with_database);
        std::vector<std::string> logged;
        try {
            logged = apply(c.code, c.parameters);
        } catch (const std::bad_variant_access&) {
            // A wrongly typed identity key: contained per message by the link reader.
            EXPECT_TRUE(c.error.empty());
            continue;
        }
        if (c.error.empty()) {
            EXPECT_TRUE(logged.empty());
        } else {
            EXPECT_EQ(logged, std::vector<std::string>{c.error});
        }
        EXPECT_TRUE(world->manager->synced_games.empty());
        EXPECT_TRUE(world->manager->persistent_peers.empty());
    }
}

}  // namespace
