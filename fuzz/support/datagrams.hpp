#pragma once

// Datagram bytes for harnesses, built with the transport's own packet builder.

#include <cstdint>
#include <span>
#include <vector>

#include "support/canonical.hpp"
#include "transport/packet_builder.hpp"
#include "transport/rudp_protocol.hpp"

namespace fuzz_support {

// One datagram holding the commands under the header's fields (a CRC when its flags ask for one).
inline std::vector<uint8_t> encode_datagram(const tavix::rudp::RudpDatagramHeader& header,
                                            std::span<const tavix::rudp::RudpCommand> commands) {
    tavix::rudp::PacketBuilder builder(100000, header.flags == tavix::rudp::datagram_flag_crc);
    for (const auto& command : commands) {
        require(builder.add(command, false) == tavix::rudp::PacketBuilder::AddResult::Added,
                "builder refused");
    }
    const auto packet = builder.finalize(header.peer_id, header.flags, header.sent_time, header.challenge);
    std::vector<uint8_t> bytes;
    bytes.reserve(packet.total_bytes);
    for (const auto piece : packet.entries) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    require(bytes.size() == packet.total_bytes, "packet size");
    return bytes;
}

}  // namespace fuzz_support
