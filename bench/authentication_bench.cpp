// Authentication through the whole stack on a name server in this process, and the cost to the
// server of a client that repeats init and key exchange as fast as its command limit allows.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "serialization/crypto_context.hpp"
#include "server_manager.hpp"
#include "support/auth_world.hpp"
#include "support/log_capture.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The manager ticking in a thread of its own, so that its CPU time is its own: read from the
// thread's CPU clock when it stops. The socket wait stays on, so an idle server costs nothing.
class ServerThread {
  public:
    explicit ServerThread(server::ServerManager& manager) : manager_(manager) {
        manager_.socket_wait_ms = 5;
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                manager_.tick();
            }
            timespec cpu{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            cpu_ns_ = static_cast<std::int64_t>(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec;
        });
    }
    // Stops the thread; its CPU time in nanoseconds since it started.
    std::int64_t stop() {
        stop_.store(true);
        thread_.join();
        return cpu_ns_;
    }
    ~ServerThread() {
        if (thread_.joinable()) {
            stop();
        }
    }

  private:
    server::ServerManager& manager_;
    std::atomic<bool> stop_{false};
    std::int64_t cpu_ns_ = 0;
    std::thread thread_;
};

// One client per iteration: connect, (init and key exchange), Authenticate, disconnect.
void BM_NameServerAuthenticate(benchmark::State& state) {
    support::LogCapture quiet;
    support::AuthWorld world({}, false);
    world.manager->rudp_servers.at(world.name_port).limits.max_connects_per_source_per_second = 1'000'000;
    const bool encrypted = state.range(0) != 0;
    std::int64_t failures = 0;
    ServerThread server(*world.manager);
    for (auto _ : state) {
        auto client = std::make_unique<support::TestClient>();
        bool ok = client->connect(world.name_port);
        if (ok && encrypted) {
            ok = client->init() && client->exchange_keys();
        }
        auto response = ok ? support::authenticate(*client, support::auth_parameters("game"), 230, encrypted)
                           : std::nullopt;
        failures += (response && response->return_code == 0) ? 0 : 1;
        client->disconnect();
        client->pump();
    }
    state.counters["auth_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    const auto cpu_ns = server.stop();
    state.counters["server_cpu_us_per_auth"] =
        static_cast<double>(cpu_ns) / 1000.0 / static_cast<double>(state.iterations());
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_NameServerAuthenticate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One client sends an init and a key exchange 350 times a second (about 1400 commands a second
// with the acknowledgements, under the limit of 1500) for two seconds. The server's share of one
// core is the time its ticks took over the time that passed.
void BM_KeyExchangeFlood(benchmark::State& state) {
    support::LogCapture quiet;
    support::AuthWorld world({}, false);
    ServerThread server(*world.manager);
    auto client = std::make_unique<support::TestClient>();
    if (!client->connect(world.name_port)) {
        state.SkipWithError("no connection");
        return;
    }
    const auto request = client->codec->make_key_exchange_request();
    tavix::ser::Message init;
    auto& body = init.emplace<tavix::ser::message_kind::init>();
    body.protocol_major = 1;
    body.protocol_minor = 8;
    const auto interval = std::chrono::microseconds(1'000'000 / 350);
    for (auto _ : state) {
        const auto exponentiations = tavix::ser::CryptoContext::exponentiations();
        const auto start = Clock::now();
        auto next = start;
        std::int64_t sent = 0;
        while (Clock::now() - start < std::chrono::seconds(2)) {
            if (state.range(0) != 0 && Clock::now() >= next) {
                if (state.range(0) == 1) {
                    client->send(init);
                    client->send_raw(std::span<const std::uint8_t>(request->data(), request->size()));
                } else {
                    // Two time pings: the same traffic at the transport, without init or exchange.
                    client->send_internal(1);
                    client->send_internal(1);
                }
                ++sent;
                next += interval;
            }
            client->pump(std::chrono::milliseconds(1));
        }
        const auto elapsed = Clock::now() - start;
        const auto cpu_ns = server.stop();
        state.counters["server_core_pct"] =
            100.0 * static_cast<double>(cpu_ns) / static_cast<double>(elapsed.count());
        state.counters["pairs_sent"] = static_cast<double>(sent);
        state.counters["server_exponentiations"] =
            static_cast<double>(tavix::ser::CryptoContext::exponentiations() - exponentiations);
        state.counters["connected"] =
            client->state() == tavix::rudp::RudpConnectionState::connected ? 1.0 : 0.0;
    }
}
// Argument 0: the same client sends nothing, the idle cost of the loop; 2: two time pings instead
// of each pair, what the same traffic costs at the transport alone.
BENCHMARK(BM_KeyExchangeFlood)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
