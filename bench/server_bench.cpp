// Server-level figures: the main loop's own CPU with many idle connections, and time-ping round
// trips through the whole stack (transport, codec, handler) against the bare transport.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server_manager.hpp"
#include "support/log_capture.hpp"
#include "support/server_connection.hpp"
#include "support/server_process.hpp"
#include "support/test_client.hpp"
#include "transport/rudp_server.hpp"

namespace {

using support::TestClient;

std::unique_ptr<server::ServerManager> make_manager(std::uint16_t port) {
    auto config = support::quiet_config();
    server::ServerConfig entry;
    entry.type = server::ServerType::GameServer;
    entry.port = port;
    config.servers = {entry};
    auto manager = std::make_unique<server::ServerManager>(config);
    manager->socket_wait_ms = 1;
    // Every client comes from 127.0.0.1: lift the per-source connect rate so that thousands can
    // connect within the benchmark's set-up.
    // The per-peer command rate limit (1500 a second) would end clients that ping as fast as they
    // can; the figures here are of the stack's capacity, not of the limit.
    for (auto& [p, server] : manager->rudp_servers) {
        server.limits.max_connects_per_source_per_second = 1'000'000;
        server.options.max_commands_per_second = 100'000'000;
    }
    return manager;
}

tavix::rudp::RudpOptions fast_client_options() {
    tavix::rudp::RudpOptions options;
    options.max_commands_per_second = 100'000'000;
    return options;
}

bool all_connected(const std::vector<std::unique_ptr<TestClient>>& clients) {
    for (const auto& c : clients) {
        if (c->state() != tavix::rudp::RudpConnectionState::connected) {
            return false;
        }
    }
    return true;
}

// Connects `count` clients, ticking the server while they wait.
std::vector<std::unique_ptr<TestClient>> connect_clients(server::ServerManager& manager, std::uint16_t port,
                                                         int count) {
    std::vector<std::unique_ptr<TestClient>> clients;
    clients.reserve(count);
    for (int i = 0; i < count; ++i) {
        auto c = std::make_unique<TestClient>(fast_client_options());
        c->on_pump = [&manager] { manager.tick(); };
        if (!c->connect(port)) {
            return {};
        }
        c->on_pump = nullptr;
        clients.push_back(std::move(c));
        // Those connected earlier answer their pings meanwhile, or the server times them out.
        if (i % 50 == 49) {
            for (auto& earlier : clients) {
                earlier->pump();
            }
        }
    }
    // The server side is connected once the client's acknowledgement of its VerifyConnect arrived.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (manager.handlers.size() < clients.size() && std::chrono::steady_clock::now() < deadline) {
        for (auto& c : clients) {
            c->pump();
        }
        manager.tick();
    }
    return clients;
}

// Busy time of the server's ticks (everything after the socket wait) with idle connected clients
// that only answer the transport's pings, at the real 125 ms wait limit. Reported per tick and as
// a share of the server's tick time (busy + idle, where idle is the wait with its socket work).
void BM_IdleServerBusyTime(benchmark::State& state) {
    support::LogCapture quiet;
    const auto port = support::free_udp_port();
    auto manager = make_manager(port);
    auto clients = connect_clients(*manager, port, static_cast<int>(state.range(0)));
    if (clients.empty() || manager->handlers.size() != clients.size()) {
        const auto why = "clients could not connect: " + std::to_string(clients.size()) + " clients, " +
                         std::to_string(manager->handlers.size()) + " connections";
        state.SkipWithError(why.c_str());
        return;
    }
    manager->socket_wait_ms = server::ServerManager::socket_wait_limit_ms;
    const auto first_busy = manager->busy_time.samples().size();
    const auto first_idle = manager->idle_time.samples().size();
    for (auto _ : state) {
        manager->tick();
        for (auto& c : clients) {
            c->pump();
        }
    }
    auto sum_from = [](const server::Metric& metric, std::size_t first) {
        std::uint64_t sum = 0;
        for (auto i = std::min(first, metric.samples().size()); i < metric.samples().size(); ++i) {
            sum += static_cast<std::uint32_t>(metric.samples()[i].value);
        }
        return sum;
    };
    const double busy_us = double(sum_from(manager->busy_time, first_busy));
    const double idle_us = double(sum_from(manager->idle_time, first_idle));
    const double ticks = double(state.iterations());
    state.counters["busy_us_per_tick"] = busy_us / ticks;
    state.counters["idle_us_per_tick"] = idle_us / ticks;
    state.counters["busy_share"] = busy_us / (busy_us + idle_us);
    state.counters["connected"] = double(all_connected(clients) ? clients.size() : 0);
}
// Fixed iterations: connecting 10,000 clients is the costly part, so the run is not repeated.
BENCHMARK(BM_IdleServerBusyTime)
    ->ArgName("clients")
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

// One round of time pings from every client, answered through the handler base; items are
// round trips.
void BM_TimePingRoundTrips(benchmark::State& state) {
    support::LogCapture quiet;
    const auto port = support::free_udp_port();
    auto manager = make_manager(port);
    auto clients = connect_clients(*manager, port, static_cast<int>(state.range(0)));
    if (clients.empty()) {
        state.SkipWithError("clients could not connect");
        return;
    }
    for (auto _ : state) {
        for (auto& c : clients) {
            c->send_internal(1);
        }
        std::size_t answered = 0;
        while (answered < clients.size()) {
            if (!all_connected(clients)) {
                state.SkipWithError("a client was disconnected");
                return;
            }
            manager->tick();
            for (auto& c : clients) {
                c->pump();
                for (auto it = c->inbox.begin(); it != c->inbox.end();) {
                    it = c->inbox.erase(it);
                    ++answered;
                }
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * clients.size()));
}
BENCHMARK(BM_TimePingRoundTrips)->ArgName("clients")->Arg(100)->Unit(benchmark::kMillisecond);

// The same rounds against a bare port whose peers echo every command: the transport-only figure.
void BM_TransportEchoRoundTrips(benchmark::State& state) {
    const auto port = support::free_udp_port();
    tavix::rudp::RudpServer server(server::ServerManager::make_rudp_options(tavix::rudp::steady_ms()));
    server.limits.max_connects_per_source_per_second = 1'000'000;
    server.options.max_commands_per_second = 100'000'000;
    if (!server.bind(port, true)) {
        state.SkipWithError("bind failed");
        return;
    }
    server.on_peer = [](std::shared_ptr<tavix::rudp::RudpPeer> peer) {
        std::weak_ptr<tavix::rudp::RudpPeer> weak = peer;
        peer->on_command = [weak](tavix::rudp::RudpCommand&& command) {
            if (auto p = weak.lock()) {
                p->send(command.payload(),
                        tavix::rudp::RudpSendOptions{0, tavix::rudp::RudpDelivery::reliable});
            }
        };
    };
    auto service = [&server] {
        server.service_self(tavix::rudp::steady_ms());
        std::uint32_t budget = 0xFFFFFFFFu;
        server.service_peers(budget, tavix::rudp::steady_ms());
    };
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < state.range(0); ++i) {
        auto c = std::make_unique<TestClient>(fast_client_options());
        c->on_pump = service;
        if (!c->connect(port)) {
            state.SkipWithError("clients could not connect");
            return;
        }
        c->on_pump = nullptr;
        clients.push_back(std::move(c));
    }
    const std::uint8_t ping[] = {0xF3, 0x06, 0x01, 0x00, 0x00};
    for (auto _ : state) {
        for (auto& c : clients) {
            c->send_raw(ping);
        }
        std::size_t answered = 0;
        while (answered < clients.size()) {
            if (!all_connected(clients)) {
                state.SkipWithError("a client was disconnected");
                return;
            }
            service();
            for (auto& c : clients) {
                c->pump();
                answered += c->inbox.size() + c->undecodable.size();
                c->inbox.clear();
                c->undecodable.clear();
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * clients.size()));
}
BENCHMARK(BM_TransportEchoRoundTrips)->ArgName("clients")->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
