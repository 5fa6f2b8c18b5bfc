// Cost of one message over a parent-child link (frame, codec, socket pair, both directions of the
// buffers) and of building and reading the configuration tree a child is handed.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "ipc.hpp"
#include "support/config_sample.hpp"
#include "support/ipc_peers.hpp"
#include "tavix/server/pfr_codec.hpp"

namespace {

using LinkPair = tavix::test::ParentChildLinks;

// Frames travel one way only, parent to child. The body is built before the loop, so filling it is
// not timed.
void BM_IpcFrameRoundTrip(benchmark::State& state) {
    LinkPair link;
    const std::vector<std::uint8_t> body(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        link.parent.send_frame(body);
        std::optional<std::vector<std::uint8_t>> got;
        // One thread plays both ends: when no whole frame has arrived yet, the parent must be
        // flushed before the next try, or bytes still queued on its side would leave this loop
        // spinning.
        while (!(got = link.child.receive_frame())) {
            link.parent.flush();
        }
        benchmark::DoNotOptimize(got);
    }
    // Counts body bytes only, not what framing adds.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_IpcFrameRoundTrip)->Arg(64)->Arg(4096)->Arg(1 << 16)->Arg(1 << 20);

// Many small frames in flight: the receive side takes them out of one buffer.
void BM_IpcBurstOfEvents(benchmark::State& state) {
    LinkPair link;
    tavix::ser::EventMessage event;
    event.code = 0;
    event.parameters[255] = tavix::ser::Value("room-0001");
    event.parameters[252] = tavix::ser::Value(static_cast<unsigned char>(3));
    const tavix::ser::Message message(event);
    const auto burst = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) {
            link.parent.send(message);
        }
        // Only the inner loop advances got. If a first pass drains 60 of 100 messages, the parent
        // is flushed again and the remaining 40 are awaited; a lost message would keep this from
        // ending.
        for (int got = 0; got < burst;) {
            link.parent.flush();
            while (auto m = link.child.receive()) {
                ++got;
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * burst);
}
BENCHMARK(BM_IpcBurstOfEvents)->Arg(1)->Arg(100);

void BM_PfrEncodeConfig(benchmark::State& state) {
    const auto config = tavix::test::full_config_sample();
    // The benchmark argument, 0 or 1, sets the second option. config lives outside the loop and so
    // outlives each tree encoded from it.
    const server::pfr_codec::options opts{64, state.range(0) != 0};
    for (auto _ : state) {
        auto tree = server::pfr_codec::encode(config, opts);
        benchmark::DoNotOptimize(tree);
    }
}
BENCHMARK(BM_PfrEncodeConfig)->ArgName("borrow")->Arg(0)->Arg(1);

void BM_PfrDecodeConfig(benchmark::State& state) {
    const server::pfr_codec::options opts{64, false};
    // The sample is a temporary destroyed at the end of this statement, so the tree is encoded
    // with borrowing off.
    const auto tree = server::pfr_codec::encode(tavix::test::full_config_sample(), opts);
    for (auto _ : state) {
        auto config = server::pfr_codec::decode<server::ServerManagerConfig>(*tree, opts);
        benchmark::DoNotOptimize(config);
    }
}
BENCHMARK(BM_PfrDecodeConfig);

}  // namespace
