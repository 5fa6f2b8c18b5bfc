#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "server_manager.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/server_connection.hpp"
#include "support/server_process.hpp"
#include "support/test_client.hpp"
#include "transport/udp_socket.hpp"

namespace {

using support::entry_of;
using support::TestClient;
using tavix::rudp::RudpConnectionState;
using tavix::ser::Dictionary;
using tavix::ser::Value;

// A manager in this process on three free ports, ticked by the clients while they wait.
struct EndToEnd : ::testing::Test {
    support::LogCapture logs;
    std::vector<std::uint16_t> ports{support::free_udp_port(), support::free_udp_port(),
                                     support::free_udp_port()};
    std::unique_ptr<server::ServerManager> manager;

    // Two ports, game server first, with the given tick budget.
    void start_two_ports(std::uint32_t tick_time_budget) {
        auto config = support::quiet_config();
        config.TickTimeBudget = tick_time_budget;
        config.servers = {entry_of(server::ServerType::GameServer, ports[0]),
                          entry_of(server::ServerType::NameServer, ports[1])};
        manager = std::make_unique<server::ServerManager>(config);
        manager->socket_wait_ms = 1;
    }

    void start() {
        auto config = support::quiet_config();
        config.servers = {entry_of(server::ServerType::GameServer, ports[0]),
                          entry_of(server::ServerType::MasterServer, ports[1]),
                          entry_of(server::ServerType::NameServer, ports[2])};
        manager = std::make_unique<server::ServerManager>(config);
        manager->socket_wait_ms = 1;
    }

    std::unique_ptr<TestClient> client() {
        auto c = std::make_unique<TestClient>();
        c->on_pump = [this] { manager->tick(); };
        return c;
    }

    int count_info(const std::string& text) const {
        auto info = logs.messages(spdlog::level::info);
        return static_cast<int>(std::count(info.begin(), info.end(), text));
    }
};

// Every server type serves what the handler base serves, over the real transport and codec.
TEST_F(EndToEnd, EachServerTypeServesTheBaseOperations) {
    start();
    ASSERT_EQ(manager->rudp_servers.size(), 3u);
    std::vector<std::unique_ptr<TestClient>> clients;
    for (auto port : ports) {
        SCOPED_TRACE(port);
        auto c = client();
        ASSERT_TRUE(c->connect(port));
        ASSERT_TRUE(c->init(1, 8));
        ASSERT_TRUE(c->exchange_keys());

        ASSERT_TRUE(c->send_operation(7, Dictionary{{1, Value(std::string("hello"))}}, true));
        auto response = c->wait_response(7);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->return_code, -2);
        EXPECT_EQ(response->debug_message, "Unsupported operation 7");

        auto server_time = c->time_ping();
        ASSERT_TRUE(server_time.has_value());
        EXPECT_GE(*server_time, 0);

        ASSERT_TRUE(c->send_internal(9));
        auto refused = c->wait_response(9);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->return_code, -2);
        EXPECT_EQ(refused->debug_message, "Unsupported internal operation 9");
        EXPECT_TRUE(c->undecodable.empty());
        clients.push_back(std::move(c));
    }
    EXPECT_EQ(manager->handlers.size(), 3u);
    EXPECT_EQ(count_info("Established encryption"), 3);
    auto constructed = logs.messages(spdlog::level::info);
    for (const char* type : {"GameServer", "MasterServer", "NameServer"}) {
        EXPECT_EQ(std::count(constructed.begin(), constructed.end(),
                             std::string("Peer 1 constructed with ") + type + " handler"),
                  1)
            << type;
    }
}

// Init 1.6 over the wire: the client switches to BinaryV16 and is served with it.
TEST_F(EndToEnd, ProtocolSixteenIsServed) {
    start();
    auto c = client();
    ASSERT_TRUE(c->connect(ports[2]));
    ASSERT_TRUE(c->init(1, 6));
    ASSERT_TRUE(c->send_operation(42));
    auto response = c->wait_response(42);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->debug_message, "Unsupported operation 42");
}

// A client's disconnect runs the handler's hook at once, but the handler itself goes only at a
// later run of the scheduler: with the clock held still it stays however many ticks pass.
TEST_F(EndToEnd, DisconnectRemovesTheHandlerAtALaterSchedulerRun) {
    support::FakeClock clock;
    start();
    auto c = client();
    ASSERT_TRUE(c->connect(ports[1]));
    ASSERT_EQ(manager->handlers.size(), 1u);
    c->on_pump = nullptr;
    c->disconnect();
    for (int i = 0; i < 200 && count_info("Client disconnected!") == 0; ++i) {
        manager->tick();
    }
    ASSERT_EQ(count_info("Client disconnected!"), 1);
    for (int i = 0; i < 5; ++i) {
        manager->tick();
    }
    EXPECT_EQ(manager->handlers.size(), 1u);
    clock.advance_ms(1);
    manager->tick();
    EXPECT_TRUE(manager->handlers.empty());
}

}  // namespace

namespace {

// A budget spent by the first port defers the second; the warning counts the deferred ports and
// the next tick starts with them.
TEST_F(EndToEnd, TickBudgetDefersPortsToTheNextTick) {
    start_two_ports(1);
    // Enough peers on the first port that its service outlasts the budget of 1 us.
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 11; ++i) {
        clients.push_back(client());
        ASSERT_TRUE(clients.back()->connect(ports[i == 10 ? 1 : 0]));
    }
    // At most one line a second, with the deferrals since the last one summed.
    auto warnings = [&] {
        auto w = logs.messages(spdlog::level::warn);
        return std::count_if(w.begin(), w.end(), [](const std::string& line) {
            return line.starts_with("Tick time budget exhausted! ") &&
                   line.ends_with(" servers deferred to next tick.");
        });
    };
    for (int i = 0; i < 50 && warnings() == 0; ++i) {
        manager->tick();
    }
    EXPECT_GT(warnings(), 0);
    // Both clients are still served, one port per tick.
    for (auto& c : clients) {
        ASSERT_TRUE(c->time_ping().has_value());
    }
}

// With the budget unlimited (TickTimeBudget 0) every port is serviced every tick, silently.
TEST_F(EndToEnd, UnlimitedBudgetNeverDefers) {
    start_two_ports(0);
    auto c = client();
    ASSERT_TRUE(c->connect(ports[0]));
    for (int i = 0; i < 20; ++i) {
        manager->tick();
    }
    for (const auto& w : logs.messages(spdlog::level::warn)) {
        EXPECT_EQ(w.find("Tick time budget exhausted!"), std::string::npos) << w;
    }
}

}  // namespace

namespace {

// A port with a STUN server sends its request at set-up and keeps the binding alive every
// 17500 ms for as long as the process runs.
TEST_F(EndToEnd, StunKeepAliveIsRescheduledForever) {
    support::FakeClock clock;
    const auto stun_port = support::free_udp_port();
    tavix::rudp::UdpSocket stun;
    ASSERT_TRUE(stun.bind(stun_port, true));
    ASSERT_TRUE(stun.set_non_blocking(true));
    auto config = support::quiet_config();
    auto entry = entry_of(server::ServerType::NameServer, ports[0]);
    entry.stun_host = "127.0.0.1";
    entry.stun_port = stun_port;
    config.servers = {entry};
    manager = std::make_unique<server::ServerManager>(config);
    EXPECT_EQ(count_info("[STUN:" + std::to_string(ports[0]) +
                         "] Starting NAT punch via STUN server: 127.0.0.1:" + std::to_string(stun_port)),
              1);
    ASSERT_EQ(manager->tasks.size(), 1u);
    EXPECT_EQ(manager->tasks.front().due, 17500u);

    auto received = [&] {
        int n = 0;
        std::uint8_t buffer[1500];
        tavix::rudp::RudpEndpoint from;
        while (stun.receive_from(buffer, sizeof buffer, from).has_datagram()) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(received(), 2);  // the Binding Request and the first keep-alive
    for (int round = 1; round <= 2; ++round) {
        clock.advance_ms(17501);
        manager->run_due_task();
        ASSERT_EQ(manager->tasks.size(), 1u);
        EXPECT_EQ(manager->tasks.front().due, 17500u * (round + 1) + 1u * round);
        EXPECT_EQ(received(), 1);
    }
}

}  // namespace

namespace {

// A failing disconnect hook met while the port processes a client's Disconnect ends nothing but
// that connection: the server goes on serving others and the handler is removed.
TEST_F(EndToEnd, FailingHookDuringPortWorkIsContained) {
    start();
    support::use_handler<support::FailingDisconnectHandler>(*manager);
    auto a = client();
    auto b = client();
    ASSERT_TRUE(a->connect(ports[2]));
    ASSERT_TRUE(b->connect(ports[2]));
    ASSERT_TRUE(b->time_ping().has_value());
    a->disconnect();
    ASSERT_TRUE(b->time_ping().has_value());
    ASSERT_TRUE(b->pump_until([&] { return manager->handlers.size() == 1; }, std::chrono::seconds(3)));
    EXPECT_TRUE(b->time_ping().has_value());
}

}  // namespace
