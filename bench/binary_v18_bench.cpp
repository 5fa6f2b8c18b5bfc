// BinaryV18 encode and decode of a typical room event: a 10-entry property Hashtable and a
// 64-byte payload. Heap allocations per message are reported as the counter allocs_per_msg.
#include <benchmark/benchmark.h>

#include <vector>

#include "property_table.hpp"
#include "serialization/binary_v18.hpp"
#include "serialization/message.hpp"
#include "support/allocation_counter.hpp"

namespace {

using tavix::ser::BinaryV18;
using tavix::ser::ByteReader;
using tavix::ser::EventMessage;
using tavix::ser::Message;
using tavix::ser::Value;

EventMessage room_event() {
    EventMessage event;
    event.code = 200;
    event.parameters[245] = Value(bench::make_property_table(10));
    event.parameters[251] = Value(std::vector<unsigned char>(64, 0x5A));
    event.parameters[254] = Value(3);
    return event;
}

void report(benchmark::State& state, size_t bytes_per_msg, size_t allocations) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_msg));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["bytes_per_msg"] = static_cast<double>(bytes_per_msg);
    state.counters["allocs_per_msg"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

// A whole frame: the result vector is new each time, so one allocation per message is the floor.
void BM_BinaryV18EncodeRoomEventFrame(benchmark::State& state) {
    const BinaryV18 codec;
    const Message message(room_event());
    size_t bytes = 0;
    const size_t before = support::heap_allocations();
    for (auto _ : state) {
        auto frame = codec.serialize_message(message);
        bytes = frame->size();
        benchmark::DoNotOptimize(frame);
    }
    report(state, bytes, support::heap_allocations() - before);
}
BENCHMARK(BM_BinaryV18EncodeRoomEventFrame);

// The event as a value into a reused buffer, as a room encodes it once per protocol type: no heap
// allocation at all (hashtable keys are ordered inside the output buffer).
void BM_BinaryV18EncodeRoomEventReusedBuffer(benchmark::State& state) {
    const BinaryV18 codec;
    const Value event(room_event());
    std::vector<unsigned char> out;
    out.reserve(4096);
    const size_t before = support::heap_allocations();
    for (auto _ : state) {
        out.clear();
        auto ok = codec.serialize_value(out, event, 0);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, out.size(), support::heap_allocations() - before);
}
BENCHMARK(BM_BinaryV18EncodeRoomEventReusedBuffer);

void BM_BinaryV18DecodeRoomEventFrame(benchmark::State& state) {
    const BinaryV18 codec;
    const auto frame = *codec.serialize_message(Message(room_event()));
    const size_t before = support::heap_allocations();
    for (auto _ : state) {
        auto message = codec.deserialize_message(frame);
        benchmark::DoNotOptimize(message);
    }
    report(state, frame.size(), support::heap_allocations() - before);
}
BENCHMARK(BM_BinaryV18DecodeRoomEventFrame);

}  // namespace
