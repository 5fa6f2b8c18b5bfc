#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "handler_gameserver.hpp"
#include "handler_masterserver.hpp"
#include "handler_nameserver.hpp"
#include "server_manager.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/rudp_loopback.hpp"
#include "support/server_connection.hpp"

namespace {

using support::entry_of;
using support::ServerConnection;
using tavix::rudp::RudpConnectionState;

int count(const std::vector<std::string>& messages, const std::string& text) {
    return static_cast<int>(std::count(messages.begin(), messages.end(), text));
}

struct ManagerFixture : ::testing::Test {
    support::FakeClock clock;
    support::LogCapture logs;
    std::unique_ptr<server::ServerManager> manager = make();

    static std::unique_ptr<server::ServerManager> make(
        server::ServerManagerConfig config = support::quiet_config()) {
        auto m = std::make_unique<server::ServerManager>(std::move(config));
        m->socket_wait_ms = 1;
        return m;
    }
};

// Each port's type picks its handler; the connection's logger and first line name the peer.
TEST_F(ManagerFixture, ConnectionGetsTheHandlerOfItsServerType) {
    struct Case {
        server::ServerType type;
        std::uint16_t peer_id;
        std::string logger;
        std::string line;
    };
    const Case cases[] = {
        {server::ServerType::NameServer, 1, "Peer 1@127.0.0.1:40001",
         "Peer 1 constructed with NameServer handler"},
        {server::ServerType::MasterServer, 2, "Peer 2@127.0.0.1:40001",
         "Peer 2 constructed with MasterServer handler"},
        // Ids from 32768 upward print as signed 16-bit numbers.
        {server::ServerType::GameServer, 40000, "Peer -25536@127.0.0.1:40001",
         "Peer -25536 constructed with GameServer handler"},
    };
    std::vector<std::unique_ptr<ServerConnection>> connections;
    std::vector<server::ServerConfig> entries;
    entries.reserve(3);
    for (const auto& c : cases) {
        entries.push_back(entry_of(c.type, 5000));
        entries.back().allow_unsolicited = c.type == server::ServerType::GameServer;
        connections.push_back(std::make_unique<ServerConnection>(*manager, entries.back(), c.peer_id));
        auto* handler = connections.back()->handler();
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(handler->allow_unsolicited, c.type == server::ServerType::GameServer);
        EXPECT_EQ((*handler->protocol)->protocol_type(), 0);
        EXPECT_EQ(handler->peer->transport_protocol, 0);
        EXPECT_EQ(handler->peer->persistent, nullptr);
        EXPECT_EQ(handler->peer->logger->name(), c.logger);
        EXPECT_EQ(count(logs.messages(spdlog::level::info), c.line), 1);
    }
    ASSERT_EQ(manager->handlers.size(), 3u);
    EXPECT_NE(dynamic_cast<server::NameServerHandler*>(manager->handlers[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<server::MasterServerHandler*>(manager->handlers[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<server::GameServerHandler*>(manager->handlers[2].get()), nullptr);
    // The transition that built the handler is not reported to it.
    EXPECT_EQ(count(logs.messages(spdlog::level::info), "Client connected!"), 0);
}

// A disconnected connection's handler stays for the rest of the tick and goes with the removal
// task, at least one whole millisecond later: never inside the callback that reported it.
TEST_F(ManagerFixture, HandlerIsRemovedByATaskAfterTheDisconnect) {
    auto entry = entry_of(server::ServerType::NameServer, 5058);
    ServerConnection conn(*manager, entry);
    std::weak_ptr<server::Peer> peer = conn.handler()->peer;
    conn.transport->disconnect(false);
    auto info = logs.messages(spdlog::level::info);
    EXPECT_EQ(count(info, "Client is now disconnecting"), 1);
    EXPECT_EQ(count(info, "Client is now disconnected"), 1);
    EXPECT_EQ(count(info, "Client disconnected!"), 1);
    ASSERT_EQ(manager->handlers.size(), 1u);
    ASSERT_EQ(manager->tasks.size(), 1u);

    manager->run_due_task();  // same millisecond: not yet due
    EXPECT_EQ(manager->handlers.size(), 1u);
    clock.advance_ms(1);
    manager->run_due_task();
    EXPECT_TRUE(manager->handlers.empty());
    EXPECT_TRUE(peer.expired());
    // The transport peer no longer reaches the destroyed handler.
    EXPECT_FALSE(conn.transport->on_command);
    EXPECT_FALSE(conn.transport->on_state_change);
}

// Under connection churn, connections end faster than ticks run tasks (one per tick): one removal
// task takes every handler whose connection ended before its millisecond, so finished handlers do
// not pile up; one that ended within that millisecond still waits for the next task.
TEST_F(ManagerFixture, OneRemovalTaskTakesEveryHandlerFinishedBeforeIt) {
    auto entry = entry_of(server::ServerType::NameServer, 5058);
    std::vector<std::unique_ptr<ServerConnection>> connections;
    for (std::uint16_t id = 1; id <= 5; ++id) {
        connections.push_back(std::make_unique<ServerConnection>(*manager, entry, id, 40000 + id));
    }
    for (int i = 0; i < 3; ++i) {
        connections[static_cast<size_t>(i)]->transport->disconnect(false);
    }
    ASSERT_EQ(manager->tasks.size(), 1u);
    clock.advance_ms(1);
    connections[3]->transport->disconnect(false);
    EXPECT_EQ(manager->tasks.size(), 1u);

    manager->run_due_task();
    ASSERT_EQ(manager->handlers.size(), 2u);
    EXPECT_EQ(manager->handlers[0].get(), connections[3]->handler());
    EXPECT_EQ(manager->handlers[1].get(), connections[4]->handler());
    ASSERT_EQ(manager->tasks.size(), 1u);
    manager->run_due_task();  // same millisecond: the fourth stays
    EXPECT_EQ(manager->handlers.size(), 2u);

    clock.advance_ms(1);
    manager->run_due_task();
    ASSERT_EQ(manager->handlers.size(), 1u);
    EXPECT_EQ(manager->handlers[0].get(), connections[4]->handler());
    EXPECT_TRUE(manager->tasks.empty());
    EXPECT_FALSE(connections[0]->transport->on_command);
    EXPECT_FALSE(connections[3]->transport->on_state_change);
}

// A codec that throws, to make the handler's packet path fail.
class ThrowingCodec : public tavix::ser::IProtocol {
  public:
    uint16_t protocol_type() const override { return 0; }
    tavix::ser::Result<std::vector<unsigned char>> serialize_message(
        const tavix::ser::Message&) const override {
        throw std::runtime_error("codec broke");
    }
    tavix::ser::Result<tavix::ser::Message> deserialize_message(
        std::span<const unsigned char>) const override {
        throw std::runtime_error("codec broke");
    }
    tavix::ser::Result<void> serialize_value(std::vector<unsigned char>&, const tavix::ser::Value&,
                                             int) const override {
        throw std::runtime_error("codec broke");
    }
    tavix::ser::Result<tavix::ser::Value> deserialize_value(tavix::ser::ByteReader&, int) const override {
        throw std::runtime_error("codec broke");
    }
};

// An exception out of one command disconnects that connection only; its handler stays until the
// removal task and the other connection keeps being served.
TEST_F(ManagerFixture, ExceptionInCommandHandlerDisconnectsOnlyThatConnection) {
    auto entry = entry_of(server::ServerType::NameServer, 5058);
    ServerConnection bad(*manager, entry, 1, 40001);
    ServerConnection good(*manager, entry, 2, 40002);
    bad.handler()->peer->protocol = std::make_unique<ThrowingCodec>();
    const std::uint8_t payload[] = {0xF3, 0x02, 0x07, 0x00, 0x00};
    bad.deliver(payload);
    EXPECT_EQ(count(logs.messages(spdlog::level::critical),
                    "Disconnecting due to uncaught exception in RUDP command handler: codec broke"),
              1);
    EXPECT_EQ(bad.transport->state, RudpConnectionState::disconnected);
    EXPECT_EQ(good.transport->state, RudpConnectionState::connected);
    EXPECT_EQ(manager->handlers.size(), 2u);

    good.deliver_operation(7);
    EXPECT_EQ(good.take_received().size(), 1u);
    clock.advance_ms(1);
    manager->run_due_task();
    ASSERT_EQ(manager->handlers.size(), 1u);
    EXPECT_EQ(good.handler(), manager->handlers[0].get());
}

// Handlers whose hooks throw, appended next to the ones the manager built.
class ThrowingHandler : public server::HandlerBase {
  public:
    using HandlerBase::HandlerBase;
    void HandleTick() override {
        ++ticks;
        throw std::runtime_error("tick broke");
    }
    int ticks = 0;
};

class CountingHandler : public server::HandlerBase {
  public:
    using HandlerBase::HandlerBase;
    void HandleTick() override { ++ticks; }
    int ticks = 0;
};

// The slow update runs once 251 ms have passed; an exception there disconnects that connection
// and the walk goes on with the next handler.
TEST_F(ManagerFixture, SlowUpdateIntervalAndContainment) {
    auto entry = entry_of(server::ServerType::NameServer, 5058);
    ServerConnection a(*manager, entry, 1, 40001);
    ServerConnection b(*manager, entry, 2, 40002);
    auto throwing = std::make_unique<ThrowingHandler>(*manager, a.handler()->peer);
    auto counting = std::make_unique<CountingHandler>(*manager, b.handler()->peer);
    auto* t = throwing.get();
    auto* c = counting.get();
    manager->handlers.push_back(std::move(throwing));
    manager->handlers.push_back(std::move(counting));

    clock.advance_ms(250);
    manager->tick();
    EXPECT_EQ(c->ticks, 0);
    clock.advance_ms(1);  // exactly 251 ms
    manager->tick();
    EXPECT_EQ(t->ticks, 1);
    EXPECT_EQ(c->ticks, 1);
    EXPECT_EQ(count(logs.messages(spdlog::level::warn),
                    "Disconnecting due to uncaught exception in slow update: tick broke"),
              1);
    EXPECT_EQ(a.transport->state, RudpConnectionState::disconnected);
    EXPECT_EQ(b.transport->state, RudpConnectionState::connected);

    // The interval restarts at the slow update.
    clock.advance_ms(200);
    manager->tick();
    EXPECT_EQ(c->ticks, 1);
    clock.advance_ms(60);
    manager->tick();
    EXPECT_EQ(c->ticks, 2);
}

// One due task per tick, in due order; a task of delay 0 never runs in the millisecond it was
// scheduled in; tasks may schedule tasks.
TEST_F(ManagerFixture, TasksRunOnePerPassInDueOrder) {
    std::vector<int> ran;
    manager->schedule(30, [&] { ran.push_back(30); });
    manager->schedule(10, [&] { ran.push_back(10); });
    manager->schedule(20, [&] {
        ran.push_back(20);
        manager->schedule(0, [&] { ran.push_back(0); });
    });
    manager->schedule(0, [&] { ran.push_back(-1); });
    manager->run_due_task();
    EXPECT_TRUE(ran.empty());

    clock.advance_ms(31);
    for (int i = 0; i < 3; ++i) {
        manager->run_due_task();
    }
    EXPECT_EQ(ran, (std::vector<int>{-1, 10, 20}));
    manager->run_due_task();
    EXPECT_EQ(ran, (std::vector<int>{-1, 10, 20, 30}));
    manager->run_due_task();  // the one scheduled by the task is due only a millisecond later
    EXPECT_EQ(ran.size(), 4u);
    clock.advance_ms(1);
    manager->run_due_task();
    EXPECT_EQ(ran.back(), 0);
}

// Three tasks due together run in three consecutive ticks.
TEST_F(ManagerFixture, TasksDueTogetherRunInConsecutiveTicks) {
    int ran = 0;
    for (int i = 0; i < 3; ++i) {
        manager->schedule(5, [&] { ++ran; });
    }
    clock.advance_ms(6);
    for (int expected = 1; expected <= 3; ++expected) {
        manager->tick();
        EXPECT_EQ(ran, expected);
    }
}

// After 50 days of uptime a 32-bit due time would have wrapped: a task of delay 1000 would then
// either run at once or never. 64-bit due times keep the order.
TEST_F(ManagerFixture, DueTimesDoNotWrapAfterFiftyDays) {
    clock.advance_ms(50LL * 24 * 3600 * 1000);
    bool ran = false;
    manager->schedule(1000, [&] { ran = true; });
    EXPECT_GT(manager->tasks.front().due, 0xFFFFFFFFull);
    manager->run_due_task();
    EXPECT_FALSE(ran);
    clock.advance_ms(1000);
    manager->run_due_task();
    EXPECT_FALSE(ran);
    clock.advance_ms(1);
    manager->run_due_task();
    EXPECT_TRUE(ran);
}

// Every tick adds one idle and one busy sample.
TEST_F(ManagerFixture, TickRecordsIdleAndBusySamples) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(manager->tick());
    }
    EXPECT_EQ(manager->idle_time.samples().size(), 3u);
    EXPECT_EQ(manager->busy_time.samples().size(), 3u);
}

// A port the budget deferred must be serviced by the very next tick, without waiting up to 125 ms
// for a socket; and the warning comes at most once a second with the deferrals summed.
TEST_F(ManagerFixture, DeferredPortIsServicedNextTickWithoutWaiting) {
    manager->tick_time_budget = 1000;
    // Each port's clock moves 5 ms per reading, so one service spends the whole budget.
    std::uint64_t port_clock_us = 0;
    for (std::uint16_t port : {1, 2}) {
        auto& server = manager->rudp_servers.try_emplace(port, server::ServerManager::make_rudp_options(1))
                           .first->second;
        server.clock_us = [&port_clock_us] { return port_clock_us += 5000; };
    }
    manager->next_server = manager->rudp_servers.end();
    const std::string warning_1 = "Tick time budget exhausted! 1 servers deferred to next tick.";
    auto warnings = [&] { return logs.messages(spdlog::level::warn); };

    // end() stands for the first server.
    auto next_port = [&] {
        auto next = manager->next_server;
        return next == manager->rudp_servers.end() ? manager->rudp_servers.begin()->first : next->first;
    };
    manager->tick();
    EXPECT_EQ(next_port(), 2);  // port 1 serviced, port 2 deferred
    EXPECT_TRUE(manager->service_pending);
    EXPECT_EQ(count(warnings(), warning_1), 1);
    manager->socket_wait_ms = 60'000;  // from here a blocking wait would hang the test

    manager->tick();
    EXPECT_TRUE(manager->last_tick_polled);
    EXPECT_EQ(next_port(), 1);  // port 2 had its turn first
    clock.advance_ms(999);
    manager->tick();
    EXPECT_TRUE(manager->last_tick_polled);
    EXPECT_EQ(count(warnings(), warning_1), 1);  // within the second: summed, not logged

    clock.advance_ms(1);
    manager->tick();
    EXPECT_EQ(count(warnings(), warning_1), 1);
    EXPECT_EQ(count(warnings(), "Tick time budget exhausted! 3 servers deferred to next tick."), 1)
        << "the three ticks since the first line";

    // With the budget unlimited nothing is deferred, and the tick waits on its sockets again.
    manager->tick_time_budget = 0xFFFFFFFFu;
    manager->tick();
    EXPECT_FALSE(manager->service_pending);
    manager->socket_wait_ms = 1;
    manager->tick();
    EXPECT_FALSE(manager->last_tick_polled);
}

// A send queued after the service of a tick (by a task, here) must leave before the next tick
// waits on its sockets: that tick only polls, and its service sends it.
TEST_F(ManagerFixture, SendQueuedAfterTheServiceIsNotHeldByTheNextWait) {
    auto& server =
        manager->rudp_servers
            .try_emplace(0,
                         server::ServerManager::make_rudp_options(server::ServerManager::transport_now_ms()))
            .first->second;
    ASSERT_TRUE(server.bind(0, false));
    manager->next_server = manager->rudp_servers.end();
    tavix::test::LoopbackClient client(server::ServerManager::make_rudp_options(0));
    const auto now = [] { return server::ServerManager::transport_now_ms(); };
    ASSERT_TRUE(client.connect(server.local_port(), now()));
    for (int i = 0; i < 20 && (server.peer_count() == 0 ||
                               server.find_peer(1)->state != tavix::rudp::RudpConnectionState::connected);
         ++i) {
        if (tavix::test::wait_readable(server.socket, 50)) {
            server.service_self(now());
        }
        manager->tick();
        if (tavix::test::wait_readable(client.socket, 50)) {
            client.pump(now());
        }
    }
    ASSERT_EQ(client.peer.state, tavix::rudp::RudpConnectionState::connected);
    ASSERT_EQ(server.find_peer(1)->state, tavix::rudp::RudpConnectionState::connected);
    manager->tick();
    manager->tick();
    EXPECT_FALSE(manager->last_tick_polled);

    auto peer = server.find_peer(1);
    const std::vector<std::uint8_t> payload{7, 7, 7};
    manager->schedule(0, [&] { peer->send(payload, {0, tavix::rudp::RudpDelivery::reliable}); });
    clock.advance_ms(2);
    manager->tick();  // the task runs after the service
    ASSERT_TRUE(server.has_pending_work()) << "the task sent nothing";
    manager->tick();
    EXPECT_TRUE(manager->last_tick_polled);
    ASSERT_TRUE(tavix::test::wait_readable(client.socket, 1000));
    client.pump(now());
    ASSERT_EQ(client.received.size(), 1u);
    EXPECT_EQ(
        std::vector<std::uint8_t>(client.received[0].payload().begin(), client.received[0].payload().end()),
        payload);
    manager->tick();
    EXPECT_FALSE(manager->last_tick_polled);
}

// The limits are copied with their two special cases.
TEST(ManagerConfig, LimitsAreCopiedWithTheirSpecialCases) {
    support::LogCapture logs;
    struct Case {
        std::uint32_t budget;
        std::uint32_t game_peers;
        std::uint32_t stored_budget;
        std::uint8_t stored_game_peers;
    };
    const Case cases[] = {{0, 254, 0xFFFFFFFFu, 254}, {2000, 255, 2000, 0}, {1, 1000, 1, 0}};
    for (const auto& c : cases) {
        auto config = support::quiet_config();
        config.TickTimeBudget = c.budget;
        config.MaxGamePeers = c.game_peers;
        config.MaxConnections = 77;
        config.EnableIPv6 = false;
        server::ServerManager manager(config);
        EXPECT_EQ(manager.tick_time_budget, c.stored_budget);
        EXPECT_EQ(manager.max_game_peers, c.stored_game_peers);
        EXPECT_EQ(manager.max_connections, 77u);
        EXPECT_FALSE(manager.enable_ipv6);
    }
}

TEST(ManagerConfig, RegionsAreResolvedAndUnknownOnesEndConstruction) {
    support::LogCapture logs;
    {
        auto config = support::quiet_config();
        config.regions = {"europe", "eu", "europe"};
        server::ServerManager manager(config);
        EXPECT_EQ(manager.regions, (std::vector<std::string>{"eu", "eu", "eu"}));
    }
    {
        server::ServerManager manager(support::quiet_config());
        EXPECT_EQ(manager.regions.size(), 16u);
        EXPECT_EQ(manager.regions.front(), "asia");
    }
    auto config = support::quiet_config();
    config.regions = {"mars"};
    EXPECT_THROW(server::ServerManager{config}, std::runtime_error);
    auto critical = logs.messages(spdlog::level::critical);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_TRUE(critical[0].starts_with("Unknown region: 'mars'. Valid friendly names: ")) << critical[0];
}

// The HTTP block: disabled gives the debug line only; enabled warns that the API is missing.
TEST(ManagerConfig, HttpBlock) {
    support::LogCapture logs;
    auto config = support::quiet_config();
    config.HTTP = server::HttpServerConfig{};
    {
        server::ServerManager manager(config);
        EXPECT_EQ(count(logs.messages(spdlog::level::debug), "HTTP Server disabled in config."), 1);
        EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());
        EXPECT_FALSE(manager.http_server);
    }
    config.HTTP->enabled = true;
    config.HTTP->port = 0;
    server::ServerManager manager(config);
    EXPECT_TRUE(manager.http_server);
    EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());
}

TEST(Banner, LinesAreEightyThreeWideAndEndWithTheHint) {
    const auto& lines = server::banner_lines();
    for (const auto& line : lines) {
        EXPECT_EQ(line.size(), 83u) << line;
    }
    EXPECT_EQ(lines.back(),
              " |____________ Set `NoBanner: true` in config to disable this banner! ____________|");
}

// Round-robin over ports under a shared budget.
struct FakePort {
    std::uint32_t cost_us = 0;
    int serviced = 0;
};

using FakePorts = std::map<std::uint16_t, FakePort>;

std::vector<std::uint16_t> service_once(FakePorts& ports, FakePorts::iterator& next, std::uint32_t budget,
                                        std::size_t& deferred) {
    std::vector<std::uint16_t> order;
    deferred = server::service_round_robin(ports, next, budget,
                                           [&](std::uint16_t port, FakePort& p, std::uint32_t& budget_us) {
                                               order.push_back(port);
                                               ++p.serviced;
                                               budget_us = budget_us > p.cost_us ? budget_us - p.cost_us : 0;
                                           });
    return order;
}

// A budget spent by the first of two servers defers the second, which comes first next tick.
TEST(ServiceRoundRobin, BudgetDefersAndResumes) {
    FakePorts ports{{5055, {3000}}, {5056, {10}}};
    auto next = ports.end();
    std::size_t deferred = 0;
    EXPECT_EQ(service_once(ports, next, 2000, deferred), (std::vector<std::uint16_t>{5055}));
    EXPECT_EQ(deferred, 1u);
    EXPECT_EQ(service_once(ports, next, 2000, deferred), (std::vector<std::uint16_t>{5056, 5055}));
    EXPECT_EQ(deferred, 0u);
    // No server is serviced twice in one tick, even when the budget would allow it.
    ports[5055].cost_us = 1;
    EXPECT_EQ(service_once(ports, next, 2000, deferred), (std::vector<std::uint16_t>{5056, 5055}));
}

TEST(ServiceRoundRobin, UnlimitedAndEmpty) {
    FakePorts ports{{1, {5000}}, {2, {5000}}, {3, {5000}}};
    auto next = ports.end();
    std::size_t deferred = 7;
    EXPECT_EQ(service_once(ports, next, 0xFFFFFFFFu, deferred), (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_EQ(deferred, 0u);
    FakePorts none;
    auto none_next = none.end();
    EXPECT_TRUE(service_once(none, none_next, 2000, deferred).empty());
    EXPECT_EQ(deferred, 0u);
}

}  // namespace

namespace {

// A failing disconnect hook still gets its handler removed: otherwise it would stay in the list
// (and count as a connection) for the life of the process.
TEST_F(ManagerFixture, FailingDisconnectHookStillRemovesTheHandler) {
    support::use_handler<support::FailingDisconnectHandler>(*manager);
    auto entry = entry_of(server::ServerType::GameServer, 5056);
    ServerConnection conn(*manager, entry);
    ASSERT_NE(dynamic_cast<support::FailingDisconnectHandler*>(conn.handler()), nullptr);
    // Not contained on this edge: it reaches whoever drove the transport.
    EXPECT_THROW(conn.transport->disconnect(false), std::runtime_error);
    ASSERT_EQ(manager->tasks.size(), 1u);
    clock.advance_ms(1);
    manager->run_due_task();
    EXPECT_TRUE(manager->handlers.empty());
}

// A state-change hook that fails is logged and the rest of the state callback still runs.
class FailingStateChangeHandler : public server::HandlerBase {
  public:
    using HandlerBase::HandlerBase;
    void HandleStateChange(tavix::rudp::RudpConnectionState) override {
        throw std::runtime_error("state broke");
    }
};

TEST_F(ManagerFixture, FailingStateChangeHookIsContained) {
    support::use_handler<FailingStateChangeHandler>(*manager);
    auto entry = entry_of(server::ServerType::NameServer, 5058);
    ServerConnection conn(*manager, entry);
    conn.transport->disconnect(false);
    EXPECT_EQ(count(logs.messages(spdlog::level::warn),
                    "Uncaught exception in RUDP connect state change handler: state broke"),
              2);  // disconnecting, then disconnected
    EXPECT_EQ(count(logs.messages(spdlog::level::info), "Client disconnected!"), 1);
    EXPECT_EQ(manager->tasks.size(), 1u);
}

}  // namespace

namespace {

class FailingTickAndDisconnectHandler : public support::FailingDisconnectHandler {
  public:
    using FailingDisconnectHandler::FailingDisconnectHandler;
    void HandleTick() override { throw std::runtime_error("tick broke"); }
};

// A slow update whose disconnect then fails in the disconnect hook still ends at the slow update:
// the tick returns, and the handler is removed later.
TEST_F(ManagerFixture, SlowUpdateContainsAFailingDisconnectHook) {
    support::use_handler<FailingTickAndDisconnectHandler>(*manager);
    auto entry = entry_of(server::ServerType::MasterServer, 5055);
    ServerConnection conn(*manager, entry);
    clock.advance_ms(252);
    EXPECT_NO_THROW(manager->tick());
    EXPECT_EQ(conn.transport->state, RudpConnectionState::disconnected);
    auto warnings = logs.messages(spdlog::level::warn);
    EXPECT_EQ(count(warnings, "Disconnecting due to uncaught exception in slow update: tick broke"), 1);
    EXPECT_EQ(
        count(warnings, "Disconnecting due to uncaught exception in slow update: disconnect hook broke"), 1);
    clock.advance_ms(1);
    manager->tick();
    EXPECT_TRUE(manager->handlers.empty());
}

}  // namespace

namespace {

// Records whether scheduling from its destructor added a task.
class SchedulingOnDestructionHandler : public server::HandlerBase {
  public:
    using HandlerBase::HandlerBase;
    ~SchedulingOnDestructionHandler() override {
        const auto before = server_manager->tasks.size();
        server_manager->schedule(0, [] {});
        *added = server_manager->tasks.size() - before;
    }
    std::shared_ptr<std::size_t> added = std::make_shared<std::size_t>(99);
};

// Once tear-down has begun, work scheduled by a handler's destructor is not queued: it would
// never run, and what it holds would outlive what it refers to.
TEST_F(ManagerFixture, ScheduleDoesNothingDuringTearDown) {
    support::use_handler<SchedulingOnDestructionHandler>(*manager);
    auto entry = entry_of(server::ServerType::GameServer, 5056);
    ServerConnection conn(*manager, entry);
    auto added = static_cast<SchedulingOnDestructionHandler*>(conn.handler())->added;
    manager.reset();
    EXPECT_EQ(*added, 0u);
}

}  // namespace

namespace {

// Loggers are not registered by name: two connections with the same id and remote endpoint on two
// ports both get their logger and are both served.
TEST_F(ManagerFixture, SameIdAndEndpointOnTwoPortsBothWork) {
    auto name = entry_of(server::ServerType::NameServer, 5058);
    auto master = entry_of(server::ServerType::MasterServer, 5055);
    ServerConnection a(*manager, name, 7, 40007);
    ServerConnection b(*manager, master, 7, 40007);
    EXPECT_EQ(a.handler()->peer->logger->name(), "Peer 7@127.0.0.1:40007");
    EXPECT_EQ(b.handler()->peer->logger->name(), "Peer 7@127.0.0.1:40007");
    for (auto* conn : {&a, &b}) {
        conn->deliver_internal(1);
        EXPECT_EQ(conn->take_received().size(), 1u);
    }
}

}  // namespace
