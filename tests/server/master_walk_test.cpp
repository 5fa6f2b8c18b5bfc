#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "handler_masterserver.hpp"
#include "server_manager.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/server_connection.hpp"
#include "support/server_process.hpp"
#include "support/test_client.hpp"

// The client's walk over the real transport: name server, master server, game server, each
// reached with the address and the token the previous one gave. The manager runs in this process
// on loopback ports, on an injected clock so that the push comes without waiting.

namespace {

using support::TestClient;
using tavix::ser::Dictionary;
using tavix::ser::Value;
namespace vi = tavix::ser::value_index;

struct MasterWalk : ::testing::Test {
    support::FakeClock clock;
    support::LogCapture logs;
    std::uint16_t name_port = support::free_udp_port();
    std::uint16_t master_port = support::free_udp_port();
    std::uint16_t game_port = support::free_udp_port();
    std::unique_ptr<server::ServerManager> manager;

    MasterWalk() {
        auto config = support::quiet_config();
        auto game = support::entry_of(server::ServerType::GameServer, game_port);
        game.external_address = "127.0.0.1:" + std::to_string(game_port);
        auto master = support::entry_of(server::ServerType::MasterServer, master_port);
        master.external_address = "127.0.0.1:" + std::to_string(master_port);
        config.servers = {game, master, support::entry_of(server::ServerType::NameServer, name_port)};
        manager = std::make_unique<server::ServerManager>(config);
        manager->socket_wait_ms = 1;
    }

    std::unique_ptr<TestClient> client(std::uint16_t port) {
        auto c = std::make_unique<TestClient>();
        c->on_pump = [this] { manager->tick(); };
        EXPECT_TRUE(c->connect(port));
        return c;
    }

    static std::uint16_t port_of(const std::string& address) {
        return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    }

    // Pumps, a millisecond of the injected clock per turn, until `count` records are stored.
    bool until_stored(TestClient& c, std::size_t count) {
        return c.pump_until(
            [&] {
                clock.advance_ms(1);
                return manager->persistent_peers.size() == count;
            },
            std::chrono::milliseconds(2000));
    }

    // Moves the injected clock in steps the transport's acknowledgements can follow.
    void pass_ms(std::int64_t ms, std::vector<TestClient*> clients) {
        for (std::int64_t done = 0; done < ms; done += 250) {
            clock.advance_ms(std::min<std::int64_t>(250, ms - done));
            for (auto* c : clients) {
                c->pump_until([] { return false; }, std::chrono::milliseconds(2));
            }
        }
    }
};

TEST_F(MasterWalk, NameThenMasterThenGameServer) {
    // Name server: a token and the master's address.
    auto name = client(name_port);
    auto named = name->authenticate("app", "1.0", std::string("walker"));
    ASSERT_TRUE(named);
    ASSERT_EQ(named->return_code, 0);
    const auto token = named->parameters.get_or_null(221).get<vi::string>();
    const auto master_address = named->parameters.get_or_null(230).get<vi::string>();
    EXPECT_EQ(port_of(master_address), master_port);
    // The record is kept for the next server once the name server's handler is gone.
    name->disconnect();
    ASSERT_TRUE(until_stored(*name, 1));

    // Master server with the token: a new token, position 0, lobby statistics.
    auto master = client(port_of(master_address));
    auto authed = master->authenticate_with_token(token);
    ASSERT_TRUE(authed);
    ASSERT_EQ(authed->return_code, 0);
    EXPECT_EQ(authed->parameters.get_or_null(223), Value(0));
    const auto master_token = authed->parameters.get_or_null(221).get<vi::string>();
    EXPECT_NE(master_token, token);
    EXPECT_TRUE(master->wait_event(224));

    // The lobby and its (empty) list.
    auto joined = master->request(229, {});
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->return_code, 0);
    auto list = master->wait_event(230);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->parameters.get_or_null(222).get<vi::hashtable>()->empty());

    // Another client creates a room; the first hears of it at the push.
    auto creator = client(master_port);
    ASSERT_EQ(creator->authenticate("app", "1.0", std::string("creator"))->return_code, 0);
    auto created = creator->request(227, {{255, Value("walk-room")}});
    ASSERT_TRUE(created);
    ASSERT_EQ(created->return_code, 0);
    EXPECT_EQ(port_of(created->parameters.get_or_null(230).get<vi::string>()), game_port);
    const auto game_token = created->parameters.get_or_null(221).get<vi::string>();
    EXPECT_EQ(created->parameters.get_or_null(255), Value("walk-room"));

    pass_ms(5300, {master.get(), creator.get()});
    auto stats = master->wait_event(226);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->parameters.get_or_null(228), Value(1));
    EXPECT_EQ(stats->parameters.get_or_null(227), Value(2));
    auto delta = master->wait_event(230);
    ASSERT_TRUE(delta);
    EXPECT_TRUE(delta->parameters.get_or_null(222).get<vi::hashtable>()->contains(Value("walk-room")));

    // The creator goes on to the game server with the master's token and opens the room.
    creator->disconnect();
    ASSERT_TRUE(until_stored(*creator, 1));
    auto game = client(game_port);
    auto at_game = game->authenticate_with_token(game_token);
    ASSERT_TRUE(at_game);
    EXPECT_EQ(at_game->return_code, 0);
    auto opened = game->create_game("walk-room");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->return_code, 0);
}

}  // namespace
