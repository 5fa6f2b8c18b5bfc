// Encode and decode cost of the IPCBinary and BinaryV16 codecs, side by side, on the messages they
// carry most: a room-state update between processes and a room event to a client.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "property_table.hpp"
#include "serialization/binary_v16.hpp"
#include "serialization/ipc_binary.hpp"

namespace {

using namespace tavix::ser;

Value byte_value(unsigned char b) {
    return Value(b);
}

// The lobby-listed properties of a room: player count, open and visible flags, size, one custom key.
std::shared_ptr<Hashtable> listed_properties() {
    auto props = std::make_shared<Hashtable>();
    props->emplace(byte_value(252), byte_value(4));
    props->emplace(byte_value(253), Value(true));
    props->emplace(byte_value(254), Value(true));
    props->emplace(byte_value(255), byte_value(16));
    props->emplace(Value(std::string("map")), Value(std::string("harbour")));
    return props;
}

// The room event of the BinaryV18 benchmark, so the three client-facing figures compare: a
// 10-entry property Hashtable and a 64-byte payload.
Message room_event() {
    Dictionary params;
    params[245] = Value(bench::make_property_table(10));
    params[251] = Value(std::vector<unsigned char>(64, 0x5A));
    params[254] = Value(3);
    return Message(EventMessage{200, std::move(params)});
}

// A room-state update between processes (GameUpdate): identity, address and listed properties.
Message room_state() {
    auto props = listed_properties();
    Dictionary params;
    params[255] = Value(std::string("room-4f1c2a9e"));
    params[230] = Value(std::string("192.0.2.17:5056"));
    params[248] = Value(std::move(props));
    params[213] = Value(std::string("default"));
    params[212] = byte_value(0);
    params[224] = Value(std::string("8c2cad3e-2e3f-4941-9044-b390ff2c4956"));
    params[220] = Value(std::string("1.0"));
    return Message(EventMessage{0, std::move(params)});
}

template <class Codec>
void encode(benchmark::State& state, const Message& message) {
    Codec codec;
    size_t bytes = 0;
    for (auto _ : state) {
        auto frame = codec.serialize_message(message);
        bytes = frame->size();
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["frame_bytes"] = static_cast<double>(bytes);
}

template <class Codec>
void decode(benchmark::State& state, const Message& message) {
    Codec codec;
    auto frame = codec.serialize_message(message);
    for (auto _ : state) {
        auto decoded = codec.deserialize_message(*frame);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame->size()));
    state.counters["frame_bytes"] = static_cast<double>(frame->size());
}

void BM_IPCBinary_Encode(benchmark::State& state, Message m) {
    encode<IPCBinaryProtocol>(state, std::move(m));
}
void BM_BinaryV16_Encode(benchmark::State& state, Message m) {
    encode<BinaryV16>(state, std::move(m));
}
void BM_IPCBinary_Decode(benchmark::State& state, Message m) {
    decode<IPCBinaryProtocol>(state, std::move(m));
}
void BM_BinaryV16_Decode(benchmark::State& state, Message m) {
    decode<BinaryV16>(state, std::move(m));
}

// Side by side: each message through both codecs.
BENCHMARK_CAPTURE(BM_IPCBinary_Encode, RoomState, room_state());
BENCHMARK_CAPTURE(BM_BinaryV16_Encode, RoomState, room_state());
BENCHMARK_CAPTURE(BM_IPCBinary_Decode, RoomState, room_state());
BENCHMARK_CAPTURE(BM_BinaryV16_Decode, RoomState, room_state());
BENCHMARK_CAPTURE(BM_IPCBinary_Encode, RoomEvent, room_event());
BENCHMARK_CAPTURE(BM_BinaryV16_Encode, RoomEvent, room_event());
BENCHMARK_CAPTURE(BM_IPCBinary_Decode, RoomEvent, room_event());
BENCHMARK_CAPTURE(BM_BinaryV16_Decode, RoomEvent, room_event());

}  // namespace
