// Datagram decode cost per datagram (99 commands, the maximum, and 1 command) and CRC-32
// throughput.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "transport/packet_builder.hpp"
#include "transport/rudp_protocol.hpp"

namespace {

using namespace tavix::rudp;

// Packs the given number of commands into one datagram and returns it as contiguous bytes, ready
// for decode_datagram. The decode benchmarks call it before their timed loops, so building is not
// part of their figures.
std::vector<uint8_t> build_datagram(size_t commands, size_t payload_bytes, bool with_crc) {
    PacketBuilder builder(100000, with_crc);
    const std::vector<uint8_t> payload(payload_bytes, 0x5A);
    for (size_t i = 0; i < commands; ++i) {
        RudpCommandHeader h;
        h.type = RudpCommandType::Reliable;
        h.flags = command_flag_reliable;
        // Numbers the commands from 0, so 99 commands carry 0 to 98.
        h.reliable_seq = static_cast<uint32_t>(i);
        builder.add(RudpCommand(h, payload), false);
    }
    // with_crc goes both to the builder's constructor and into these flags; keep the two in
    // agreement.
    const auto packet = builder.finalize(1, with_crc ? datagram_flag_crc : 0, 1000, 0x12345678);
    std::vector<uint8_t> out;
    // The finished packet is a list of separate pieces, joined here in order because the decoder
    // takes one buffer.
    for (auto piece : packet.entries) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

void BM_DecodeDatagram(benchmark::State& state) {
    const auto datagram = build_datagram(static_cast<size_t>(state.range(0)), 8, false);
    for (auto _ : state) {
        auto decoded = decode_datagram(datagram);
        benchmark::DoNotOptimize(decoded);
    }
    // Counts whole datagrams, headers included, not just the 8 payload bytes of each command.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
    state.counters["bytes"] = static_cast<double>(datagram.size());
}
BENCHMARK(BM_DecodeDatagram)->Arg(1)->Arg(99);

void BM_DecodeDatagramWithCrc(benchmark::State& state) {
    // Same shape as in BM_DecodeDatagram apart from the CRC, so the difference between the two
    // timings is the checksum's cost.
    const auto datagram = build_datagram(static_cast<size_t>(state.range(0)), 8, true);
    for (auto _ : state) {
        auto decoded = decode_datagram(datagram);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_DecodeDatagramWithCrc)->Arg(1)->Arg(99);

void BM_Crc32(benchmark::State& state) {
    const std::vector<uint8_t> bytes(static_cast<size_t>(state.range(0)), 0xA5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_datagram(bytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Crc32)->Arg(1200)->Arg(64 * 1024);

void BM_BuildDatagram(benchmark::State& state) {
    const std::vector<uint8_t> payload(100, 0x5A);
    RudpCommandHeader h;
    h.type = RudpCommandType::Reliable;
    h.flags = command_flag_reliable;
    const RudpCommand command(h, payload);
    for (auto _ : state) {
        PacketBuilder builder(1200, true);
        // Adds the same command until the builder refuses one; that last refused add is timed too.
        while (builder.add(command, true) == PacketBuilder::AddResult::Added) {
        }
        auto packet = builder.finalize(1, datagram_flag_crc, 1000, 7);
        benchmark::DoNotOptimize(packet);
    }
}
BENCHMARK(BM_BuildDatagram);

}  // namespace
