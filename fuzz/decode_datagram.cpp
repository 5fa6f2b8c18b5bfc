// Any bytes from the network: the decoder must either return commands that lie within the
// datagram or throw ProtocolError; nothing else may escape and nothing may be read out of bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/packet_builder.hpp"
#include "transport/rudp_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    try {
        const auto datagram = tavix::rudp::decode_datagram(bytes);
        if (datagram.commands.size() != datagram.header.command_count) {
            std::abort();
        }
        size_t total = datagram.header.has_crc ? 16 : 12;
        for (const auto& command : datagram.commands) {
            if (command.header.length < command.wire_size()) {
                std::abort();
            }
            total += command.header.length;
        }
        if (total > size) {
            std::abort();
        }
        // What was decoded re-encodes to a datagram that decodes to the same commands.
        tavix::rudp::PacketBuilder builder(100000, datagram.header.has_crc);
        for (const auto& command : datagram.commands) {
            if (builder.add(command, false) != tavix::rudp::PacketBuilder::AddResult::Added) {
                std::abort();
            }
        }
        const auto packet = builder.finalize(datagram.header.peer_id, datagram.header.flags,
                                             datagram.header.sent_time, datagram.header.challenge);
        std::vector<uint8_t> again;
        for (auto piece : packet.entries) {
            again.insert(again.end(), piece.begin(), piece.end());
        }
        const auto redecoded = tavix::rudp::decode_datagram(again);
        if (redecoded.commands.size() != datagram.commands.size()) {
            std::abort();
        }
        for (size_t i = 0; i < redecoded.commands.size(); ++i) {
            const auto a = datagram.commands[i].payload();
            const auto b = redecoded.commands[i].payload();
            if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) {
                std::abort();
            }
        }
    } catch (const tavix::rudp::ProtocolError&) {
    }
    return 0;
}
