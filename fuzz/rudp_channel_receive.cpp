// Any sequence of commands from the network, stored and reassembled by a peer's channels: nothing
// may crash, reliable data must leave in strictly rising order, and no joined message may be
// larger than the bytes that arrived for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/rudp_peer.hpp"

namespace {

using namespace tavix::rudp;

// The sum is taken in 64 bits so that it cannot wrap: offset 4294967280 plus 32 bytes would be 16
// in 32 bits and pass. Offset 10 with 5 bytes fits a total of 15 but not 14. The strict
// comparisons also refuse a count or total of zero.
bool fragment_fields_valid(const RudpCommand& c) {
    const auto& h = c.header;
    return h.fragment_number < h.fragment_count && h.fragment_offset < h.fragment_total_length &&
           uint64_t{h.fragment_offset} + c.payload_size() <= h.fragment_total_length;
}

void route(RudpPeer& peer, RudpCommand&& c) {
    RudpChannel* ch = peer.channel(c.header.channel_id);
    if (ch == nullptr) {
        return;
    }
    // Copied before the switch because c is moved into the channel, while receive_fragment still
    // needs the header afterwards.
    const RudpCommandHeader h = c.header;
    switch (h.type) {
        case RudpCommandType::Reliable:
            ch->receive_reliable(std::move(c));
            break;
        case RudpCommandType::Unreliable:
            ch->receive_unreliable(std::move(c));
            break;
        case RudpCommandType::Unsequenced:
            peer.receive_unsequenced(std::move(c));
            break;
        case RudpCommandType::ReliableUnsequenced:
            ch->receive_reliable_unsequenced(std::move(c));
            break;
        case RudpCommandType::Fragment:
            // The operands run left to right, so the fields are checked before c is moved away,
            // and a fragment the channel does not accept never reaches receive_fragment.
            if (fragment_fields_valid(c) && ch->receive_reliable(std::move(c)) == ChannelReceive::accepted) {
                peer.receive_fragment(h);
            }
            break;
        case RudpCommandType::ReliableUnsequencedFragment:
            if (fragment_fields_valid(c) &&
                ch->receive_reliable_unsequenced(std::move(c)) == ChannelReceive::accepted) {
                peer.receive_fragment(h);
            }
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    RudpOptions options;
    options.time_base = 1;
    options.max_payload = 64000;
    RudpPeer peer(options);
    // Starting from zero means that the first reliable number handed over must be at least 1.
    uint32_t last_reliable[3] = {0, 0, 0};
    size_t offset = 0;
    while (offset < size) {
        RudpCommand command;
        try {
            command = decode_command(bytes, offset);
        } catch (const ProtocolError&) {
            // Without a decoded command there is no known start for the next one, so the rest of
            // the input is dropped.
            break;
        }
        route(peer, std::move(command));
        // Every channel is drained after each command, since one arrival can release several: if 2
        // came before 1, both can leave once 1 is there.
        for (size_t i = 0; i < peer.channels.size(); ++i) {
            while (auto out =
                       peer.channels[i].take_deliverable(static_cast<int32_t>(options.unreliable_backlog))) {
                if (out->payload_size() > size) {
                    std::abort();
                }
                if (out->header.type == RudpCommandType::Reliable) {
                    // Equality aborts too, which catches a command delivered twice: after 5,
                    // another 5 or a 4 fails, while 6 passes.
                    if (out->header.reliable_seq <= last_reliable[i]) {
                        std::abort();
                    }
                    last_reliable[i] = out->header.reliable_seq;
                }
            }
        }
        // Checked after draining, so it covers what is still waiting, which cannot exceed the
        // input it came from.
        if (peer.held_bytes() > size) {
            std::abort();
        }
    }
    return 0;
}
