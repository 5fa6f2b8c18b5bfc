// What one RudpServer takes in on a loopback port, against a bare recvmmsg loop on the same
// load, and what servicing idle connected peers costs.
//
// The load is sent before each timed round (with sendmmsg, one call per load socket) and the
// round is the server reading, dispatching, delivering and acknowledging all of it, so the
// figures are the server's own cost, not the sender's.

#include <netinet/in.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/rudp_loopback.hpp"
#include "transport/rudp_server.hpp"

namespace {

using namespace tavix::rudp;
using tavix::test::encode_datagram;
using tavix::test::wait_readable;

RudpOptions bench_options() {
    RudpOptions o;
    o.time_base = steady_ms();
    // The load peers never answer; a Ping left unanswered would end them mid-run.
    o.ping_interval = 0;
    o.max_commands_per_second = 0xFFFFFFFF;
    o.max_ready_per_service = 255;
    return o;
}

void open_to_everyone(RudpServer& server) {
    server.limits.max_connects_per_source_per_second = 0xFFFFFFFF;
    server.limits.max_tracked_sources = 1 << 20;
}

RudpCommand control(RudpCommandType type, uint32_t seq) {
    RudpCommandHeader h;
    h.type = type;
    h.channel_id = 255;
    h.flags = 1;
    h.reliable_seq = seq;
    return RudpCommand(h, type == RudpCommandType::Connect
                              ? std::span<const uint8_t>(make_connect_payload(1200, 2))
                              : std::span<const uint8_t>());
}

// One sender endpoint: an unconnected socket and the connection state it forges by hand.
struct LoadSocket {
    UdpSocket socket;
    uint32_t challenge = 0;
    uint32_t next_seq = 1;

    LoadSocket() {
        socket.bind(0, false);
        socket.set_non_blocking(true);
    }

    std::vector<uint8_t> datagram(std::vector<RudpCommand> commands) const {
        RudpDatagramHeader h;
        h.challenge = challenge;
        return encode_datagram(h, commands);
    }

    // The datagrams in one system call.
    void send_all(const std::vector<std::vector<uint8_t>>& datagrams, const RudpEndpoint& to) {
        const RudpEndpoint target = to.to_plain_ipv4();
        std::vector<mmsghdr> messages(datagrams.size());
        std::vector<iovec> iov(datagrams.size());
        for (size_t i = 0; i < datagrams.size(); ++i) {
            iov[i] = iovec{const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&target.storage);
            messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(target.length);
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        size_t sent = 0;
        while (sent < messages.size()) {
            const int n = ::sendmmsg(socket.handle(), messages.data() + sent,
                                     static_cast<unsigned>(messages.size() - sent), 0);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
    }
};

// Connects every load socket to the server by hand: Connect, then the ACK of the VerifyConnect.
bool connect_all(RudpServer& server, std::vector<std::unique_ptr<LoadSocket>>& loads) {
    const RudpEndpoint to = RudpEndpoint::parse("127.0.0.1", server.local_port());
    uint32_t challenge = 1000;
    size_t connected = 0;
    server.on_peer = [&](std::shared_ptr<RudpPeer>) { ++connected; };
    for (size_t first = 0; first < loads.size(); first += 256) {
        const size_t last = std::min(loads.size(), first + 256);
        for (size_t i = first; i < last; ++i) {
            loads[i]->challenge = ++challenge;
            loads[i]->socket.send_to(loads[i]->datagram({control(RudpCommandType::Connect, 1)}), to);
        }
        while (server.peer_count() < last && wait_readable(server.socket, 500)) {
            server.service_self();
        }
        for (size_t i = first; i < last; ++i) {
            RudpCommandHeader verify;
            verify.type = RudpCommandType::VerifyConnect;
            verify.channel_id = 255;
            verify.flags = 1;
            verify.reliable_seq = 1;
            loads[i]->socket.send_to(loads[i]->datagram({make_ack(verify, 0)}), to);
        }
        while (connected < last && wait_readable(server.socket, 500)) {
            server.service_self();
        }
    }
    return connected == loads.size();
}

constexpr size_t k_load_sockets = 64;

// The load of one round: per socket `per_socket` datagrams of `commands` commands each, reliable
// (sequenced) or reliable unsequenced, with sequence numbers going on from the last round.
std::vector<std::vector<std::vector<uint8_t>>> make_round(std::vector<std::unique_ptr<LoadSocket>>& loads,
                                                          size_t commands, size_t per_socket,
                                                          bool unsequenced) {
    // 99 commands fill a 1200-byte datagram with bare 12-byte headers; one command carries 32 bytes.
    const std::vector<uint8_t> payload(commands == 1 ? 32 : 0, 0x5A);
    std::vector<std::vector<std::vector<uint8_t>>> round(loads.size());
    for (size_t s = 0; s < loads.size(); ++s) {
        for (size_t d = 0; d < per_socket; ++d) {
            std::vector<RudpCommand> batch;
            for (size_t c = 0; c < commands; ++c) {
                RudpCommandHeader h;
                h.type = unsequenced ? RudpCommandType::ReliableUnsequenced : RudpCommandType::Reliable;
                h.flags = unsequenced ? 3 : 1;
                h.reliable_seq = loads[s]->next_seq++;
                batch.emplace_back(h, payload);
            }
            round[s].push_back(loads[s]->datagram(std::move(batch)));
        }
    }
    return round;
}

// Reads `expected` datagrams with nothing but recvmmsg, counting them: the machine's limit.
size_t drain_counting(UdpSocket& socket, size_t expected) {
    std::array<std::array<uint8_t, 1200>, 64> buffers;
    std::array<mmsghdr, 64> messages{};
    std::array<iovec, 64> iov;
    for (size_t i = 0; i < 64; ++i) {
        iov[i] = iovec{buffers[i].data(), buffers[i].size()};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    size_t count = 0;
    while (count < expected) {
        const int n = ::recvmmsg(socket.handle(), messages.data(), 64, 0, nullptr);
        if (n <= 0) {
            if (!wait_readable(socket, 200)) {
                break;
            }
            continue;
        }
        count += static_cast<size_t>(n);
    }
    return count;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// (a) Datagrams and commands per second one RudpServer takes in, delivers and acknowledges, and
// (b) within the same run the same load read by a bare recvmmsg loop (`recvmmsg_limit`, datagrams
// per second); `share_of_limit` is the server's datagram rate as a fraction of that limit.
// A port with k_load_sockets connected load sockets that count what it delivers, and a bare
// socket beside it that the same senders feed for the baseline.
struct IntakeRig {
    RudpServer server{bench_options()};
    std::vector<std::unique_ptr<LoadSocket>> loads;
    uint64_t delivered = 0;
    UdpSocket baseline;
    RudpEndpoint to_server;
    RudpEndpoint to_baseline;

    // False, with the benchmark skipped, when the port or a handshake fails.
    bool set_up(benchmark::State& state) {
        open_to_everyone(server);
        if (!server.bind(0, true)) {
            state.SkipWithError("bind failed");
            return false;
        }
        for (size_t i = 0; i < k_load_sockets; ++i) {
            loads.push_back(std::make_unique<LoadSocket>());
        }
        if (!connect_all(server, loads)) {
            state.SkipWithError("handshakes failed");
            return false;
        }
        for (auto& [id, peer] : server.peers_by_id) {
            peer->on_command = [this](RudpCommand&&) { ++delivered; };
        }
        baseline.bind(0, false);
        baseline.set_non_blocking(true);
        to_server = RudpEndpoint::parse("127.0.0.1", server.local_port());
        to_baseline = RudpEndpoint::parse("127.0.0.1", baseline.local_port());
        return true;
    }
};

void BM_ServerIntake(benchmark::State& state) {
    const auto commands = static_cast<size_t>(state.range(0));
    const bool unsequenced = state.range(1) != 0;
    // Undecodable datagrams (a command shorter than its header) must cost no more than valid ones.
    const bool undecodable = state.range(2) != 0;
    const size_t per_socket = commands == 1 ? 16 : 4;  // stays within the receive windows

    IntakeRig rig;
    if (!rig.set_up(state)) {
        return;
    }
    RudpServer& server = rig.server;
    auto& loads = rig.loads;
    uint64_t& delivered = rig.delivered;
    UdpSocket& baseline = rig.baseline;
    const RudpEndpoint& to_server = rig.to_server;
    const RudpEndpoint& to_baseline = rig.to_baseline;
    const size_t round_datagrams = k_load_sockets * per_socket;
    const uint64_t round_commands = round_datagrams * commands;
    double baseline_seconds = 0;
    double server_seconds = 0;
    uint64_t baseline_datagrams = 0;

    for (auto _ : state) {
        state.PauseTiming();
        auto round = make_round(loads, commands, per_socket, unsequenced);
        if (undecodable) {
            for (auto& datagrams : round) {
                for (auto& bytes : datagrams) {
                    bytes[12 + 7] = 11;  // the first command's length: below its header
                }
            }
        }
        for (size_t s = 0; s < loads.size(); ++s) {
            loads[s]->send_all(round[s], to_baseline);
        }
        const auto baseline_start = std::chrono::steady_clock::now();
        baseline_datagrams += drain_counting(baseline, round_datagrams);
        baseline_seconds += seconds_since(baseline_start);
        for (size_t s = 0; s < loads.size(); ++s) {
            loads[s]->send_all(round[s], to_server);
        }
        auto taken = [&] { return undecodable ? server.drops(RudpServerDrop::undecodable) : delivered; };
        const uint64_t target = taken() + (undecodable ? round_datagrams : round_commands);
        state.ResumeTiming();
        const auto server_start = std::chrono::steady_clock::now();

        for (int idle = 0; taken() < target && idle < 1000;) {
            const uint64_t before = taken();
            server.service_self();
            uint32_t budget_us = 1000000;
            server.service_peers(budget_us);
            idle = taken() == before ? idle + 1 : 0;
        }
        if (taken() < target) {
            state.SkipWithError("the server fell behind the load");
            break;
        }
        server_seconds += seconds_since(server_start);
    }
    const auto iterations = static_cast<int64_t>(state.iterations());
    state.SetItemsProcessed(iterations * static_cast<int64_t>(round_datagrams));
    state.counters["commands"] = benchmark::Counter(
        static_cast<double>(iterations) * static_cast<double>(round_commands), benchmark::Counter::kIsRate);
    if (baseline_seconds > 0 && server_seconds > 0) {
        const double limit = static_cast<double>(baseline_datagrams) / baseline_seconds;
        const double server_rate =
            static_cast<double>(iterations) * static_cast<double>(round_datagrams) / server_seconds;
        state.counters["recvmmsg_limit"] = limit;
        state.counters["share_of_limit"] = server_rate / limit;
    }
}
BENCHMARK(BM_ServerIntake)
    ->ArgNames({"commands", "unsequenced", "undecodable"})
    ->Args({1, 0, 0})
    ->Args({99, 0, 0})
    ->Args({1, 1, 0})
    ->Args({99, 1, 0})
    ->Args({1, 0, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// (a') The same intake with live senders: threads keep up to `window` unacknowledged 1-command
// reliable datagrams per load socket in flight toward the server for one second, counting the
// ACKs that come back (`acked_per_second`); then the same threads send the same datagrams to a
// bare recvmmsg loop for one second (`recvmmsg_limit`). Live, because on loopback the kernel's
// receive work runs inside the sender's call, which a pre-filled queue leaves out. With
// `undecodable` the datagrams cannot be decoded, the senders run open-loop, and the figure is the
// datagrams the server read and dropped.
void BM_ServerIntakeLive(benchmark::State& state) {
    const bool undecodable = state.range(0) != 0;
    constexpr uint32_t window = 8;
    constexpr size_t sender_threads = 2;
    IntakeRig rig;
    if (!rig.set_up(state)) {
        return;
    }
    RudpServer& server = rig.server;
    auto& loads = rig.loads;
    uint64_t& delivered = rig.delivered;
    UdpSocket& baseline = rig.baseline;
    const RudpEndpoint& to_server = rig.to_server;
    const RudpEndpoint& to_baseline = rig.to_baseline;

    std::atomic<bool> running{false};
    std::atomic<bool> closed_loop{true};
    std::atomic<uint64_t> acked{0};
    const RudpEndpoint* target = &to_server;
    // Sends while `running`; closed loop: at most `window` unacknowledged per socket.
    auto sender = [&](size_t first, size_t last) {
        const std::vector<uint8_t> payload(32, 0x5A);
        std::vector<uint32_t> in_flight(last - first, 0);
        std::array<uint8_t, 1500> buffer;
        while (running.load(std::memory_order_relaxed)) {
            for (size_t s = first; s < last; ++s) {
                LoadSocket& load = *loads[s];
                RudpEndpoint from;
                for (;;) {
                    const auto got = load.socket.receive_from(buffer.data(), buffer.size(), from);
                    if (got.status != ReceiveStatus::Datagram) {
                        break;
                    }
                    RudpDatagram d;
                    if (decode_datagram_into(std::span<const uint8_t>(buffer.data(), got.size), d) !=
                        nullptr) {
                        continue;
                    }
                    for (const auto& c : d.commands) {
                        if (c.header.type == RudpCommandType::Ack && c.header.channel_id == 0) {
                            acked.fetch_add(1, std::memory_order_relaxed);
                            in_flight[s - first] -= std::min<uint32_t>(in_flight[s - first], 1);
                        }
                    }
                }
                const bool closed = closed_loop.load(std::memory_order_relaxed);
                while (!closed || in_flight[s - first] < window) {
                    RudpCommandHeader h;
                    h.type = RudpCommandType::Reliable;
                    h.flags = 1;
                    h.reliable_seq = closed ? load.next_seq++ : 0;
                    auto bytes = load.datagram({RudpCommand(h, payload)});
                    if (undecodable) {
                        bytes[12 + 7] = 11;
                    }
                    if (!load.socket.send_to(bytes, *target)) {
                        break;
                    }
                    if (!closed) {
                        break;
                    }
                    ++in_flight[s - first];
                }
            }
        }
    };
    auto run_senders = [&](bool closed, const RudpEndpoint* to, const std::function<void()>& receive) {
        closed_loop = closed;
        target = to;
        running = true;
        std::vector<std::thread> threads;
        for (size_t t = 0; t < sender_threads; ++t) {
            threads.emplace_back(sender, t * k_load_sockets / sender_threads,
                                 (t + 1) * k_load_sockets / sender_threads);
        }
        receive();
        running = false;
        for (auto& thread : threads) {
            thread.join();
        }
    };
    double server_rate = 0;
    double limit = 0;
    for (auto _ : state) {
        const uint64_t delivered_before = delivered;
        const uint64_t acked_before = acked.load();
        const uint64_t dropped_before = server.drops(RudpServerDrop::undecodable);
        const auto start = std::chrono::steady_clock::now();
        run_senders(!undecodable, &to_server, [&] {
            while (seconds_since(start) < 1.0) {
                server.service_self();
                uint32_t budget_us = 1000000;
                server.service_peers(budget_us);
            }
        });
        const double server_seconds = seconds_since(start);
        server_rate = undecodable
                          ? static_cast<double>(server.drops(RudpServerDrop::undecodable) - dropped_before) /
                                server_seconds
                          : static_cast<double>(acked.load() - acked_before) / server_seconds;
        benchmark::DoNotOptimize(delivered - delivered_before);

        size_t received = 0;
        const auto baseline_start = std::chrono::steady_clock::now();
        run_senders(false, &to_baseline, [&] {
            std::array<std::array<uint8_t, 1200>, 64> buffers;
            std::array<mmsghdr, 64> messages{};
            std::array<iovec, 64> iov;
            for (size_t i = 0; i < 64; ++i) {
                iov[i] = iovec{buffers[i].data(), buffers[i].size()};
                messages[i].msg_hdr.msg_iov = &iov[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            while (seconds_since(baseline_start) < 1.0) {
                const int n = ::recvmmsg(baseline.handle(), messages.data(), 64, 0, nullptr);
                if (n > 0) {
                    received += static_cast<size_t>(n);
                }
            }
        });
        limit = static_cast<double>(received) / seconds_since(baseline_start);
        // Whatever the senders left in the server's queue is not counted next time.
        while (wait_readable(server.socket, 20)) {
            server.service_self();
            uint32_t budget_us = 1000000;
            server.service_peers(budget_us);
        }
    }
    state.counters["taken_per_second"] = server_rate;
    state.counters["recvmmsg_limit"] = limit;
    state.counters["share_of_limit"] = limit > 0 ? server_rate / limit : 0;
}
BENCHMARK(BM_ServerIntakeLive)
    ->ArgNames({"undecodable"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// (c) One round of service over 10,000 idle connected peers: with room for all of them, and with
// a budget of 0, where one peer is serviced and the rest only flush (their ACKs, of which there
// are none). Items are peers, so the time per item is the cost of one idle peer.
void BM_IdlePeerService(benchmark::State& state) {
    const auto peers = static_cast<size_t>(state.range(0));
    const bool budgeted = state.range(1) != 0;
    static std::unique_ptr<RudpServer> server;
    static std::vector<std::unique_ptr<LoadSocket>> loads;
    if (!server || server->peer_count() != peers) {
        server = std::make_unique<RudpServer>(bench_options());
        open_to_everyone(*server);
        loads.clear();
        if (!server->bind(0, true)) {
            state.SkipWithError("bind failed");
            return;
        }
        for (size_t i = 0; i < peers; ++i) {
            loads.push_back(std::make_unique<LoadSocket>());
        }
        if (!connect_all(*server, loads)) {
            state.SkipWithError("handshakes failed");
            return;
        }
        // The ACKs of the Connects leave with the first round, outside the measurement.
        uint32_t budget_us = 0xFFFFFFFF;
        server->service_peers(budget_us);
    }
    const uint32_t now_ms = steady_ms();
    for (auto _ : state) {
        uint32_t budget_us = budgeted ? 0 : 0xFFFFFFFF;
        server->service_peers(budget_us, now_ms);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(peers));
}
BENCHMARK(BM_IdlePeerService)
    ->ArgNames({"peers", "budget0"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
