// Any bytes from the network: the decoder must either return commands that lie within the
// datagram or throw ProtocolError; nothing else may escape and nothing may be read out of bounds.
// What was decoded must encode again to the very bytes it came from (the CRC aside when bytes
// follow the last command, since it covered them) and decode to the same header fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/canonical.hpp"
#include "support/datagrams.hpp"
#include "transport/rudp_protocol.hpp"

namespace {

using namespace tavix::rudp;
using fuzz_support::require;

// Every field the wire holds; the length must be what the type and payload give.
bool same_command(const RudpCommand& a, const RudpCommand& b) {
    const auto pa = a.payload();
    const auto pb = b.payload();
    return a.header == b.header && a.header.length == a.wire_size() &&
           std::equal(pa.begin(), pa.end(), pb.begin(), pb.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    try {
        const auto datagram = decode_datagram(bytes);
        require(datagram.commands.size() == datagram.header.command_count, "command count");
        require(datagram.header.has_crc == (datagram.header.flags == datagram_flag_crc), "crc flag");
        size_t total = datagram.header.has_crc ? datagram_header_size_crc : datagram_header_size;
        for (const auto& command : datagram.commands) {
            require(command.header.length == command.wire_size(), "command length");
            total += command.header.length;
        }
        require(total <= size, "commands beyond the datagram");

        const std::vector<uint8_t> again = fuzz_support::encode_datagram(datagram.header, datagram.commands);
        require(again.size() == total, "re-encoded size");
        const bool crc_covers_same_bytes = total == size;
        for (size_t i = 0; i < total; ++i) {
            const bool crc_byte = datagram.header.has_crc && i >= 12 && i < datagram_header_size_crc;
            if (!crc_byte || crc_covers_same_bytes) {
                require(again[i] == data[i], "re-encoded bytes differ");
            }
        }
        const auto redecoded = decode_datagram(again);
        auto header = redecoded.header;
        if (!crc_covers_same_bytes) {
            header.crc = datagram.header.crc;
        }
        require(header == datagram.header, "datagram header fields");
        require(redecoded.commands.size() == datagram.commands.size(), "command count again");
        for (size_t i = 0; i < redecoded.commands.size(); ++i) {
            require(same_command(datagram.commands[i], redecoded.commands[i]), "command fields");
        }
    } catch (const ProtocolError&) {
    }
    return 0;
}
