#include <benchmark/benchmark.h>

#include <vector>

#include "transport/rudp_peer.hpp"

namespace {

using namespace tavix::rudp;

// Takes every datagram and only counts it, so the figures are the peer's own cost.
class NullSink : public DatagramSink {
  public:
    bool is_open() const override { return true; }
    void set_non_blocking(bool) override {}
    bool send_buffers(std::span<const std::span<const uint8_t>> pieces, const RudpEndpoint&) override {
        ++datagrams;
        for (auto p : pieces) {
            bytes += p.size();
        }
        return true;
    }
    bool connect(const std::string&, uint16_t) override { return true; }

    uint64_t datagrams = 0;
    uint64_t bytes = 0;
};

RudpOptions bench_options(uint8_t channels) {
    RudpOptions o;
    o.time_base = 1;
    o.channel_count = channels;
    return o;
}

void make_connected(RudpPeer& peer, NullSink& sink) {
    peer.accept(sink, RudpEndpoint::parse("10.0.0.1", 5055), 1, 42, 1);
    RudpCommandHeader verify;
    verify.type = RudpCommandType::VerifyConnect;
    verify.channel_id = 255;
    verify.flags = 1;
    verify.reliable_seq = 1;
    peer.handle_ack(make_ack(verify, 0).header);
}

// Commands queued and flushed per second: 99 small payloads per round, a full flush, and
// the remote side's ACKs handled so the resend list stays as in steady traffic.
void BM_QueueAndFlush(benchmark::State& state) {
    const auto delivery = static_cast<RudpDelivery>(state.range(0));
    const size_t payload_bytes = static_cast<size_t>(state.range(1));
    NullSink sink;
    RudpPeer peer(bench_options(2));
    make_connected(peer, sink);
    std::vector<uint8_t> payload(payload_bytes, 0x5A);
    uint32_t clock = 10;
    for (auto _ : state) {
        for (int i = 0; i < 99; ++i) {
            peer.send(payload, {0, delivery});
        }
        peer.flush(false, ++clock);
        // Pings are reliable too: an unanswered one would end the connection mid-run.
        while (!peer.resend_list.empty()) {
            peer.handle_ack(make_ack(peer.resend_list.front().command.header, clock).header);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 99);
    state.counters["datagrams"] =
        benchmark::Counter(static_cast<double>(sink.datagrams), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueueAndFlush)
    ->ArgNames({"delivery", "payload"})
    ->Args({0, 16})
    ->Args({1, 16})
    ->Args({0, 200})
    ->Args({1, 200});

// Memory of an idle connected peer after traffic in both directions, in bytes (the object plus
// everything its containers hold).
void BM_IdleConnectedPeerMemory(benchmark::State& state) {
    const auto channels = static_cast<uint8_t>(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        NullSink sink;
        RudpPeer peer(bench_options(channels));
        make_connected(peer, sink);
        std::vector<uint8_t> payload(100, 1);
        for (int i = 0; i < 50; ++i) {
            peer.send(payload, {0, RudpDelivery::reliable});
        }
        peer.flush(false, 20);
        RudpCommandHeader h;
        h.type = RudpCommandType::Reliable;
        h.flags = command_flag_reliable;
        for (uint32_t s = 1; s <= 50; ++s) {
            h.reliable_seq = s;
            peer.handle_ack(make_ack(h, 20).header);
            peer.channel(0)->receive_reliable(RudpCommand(h, payload));
        }
        while (peer.channel(0)->take_deliverable(0)) {
        }
        bytes = sizeof(RudpPeer) + peer.dynamic_bytes();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["idle_peer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_IdleConnectedPeerMemory)->ArgName("channels")->Arg(2)->Arg(32);

}  // namespace
