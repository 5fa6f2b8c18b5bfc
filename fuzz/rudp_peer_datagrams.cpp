// Datagrams from the network on a server-side peer's real receive path, with services in between:
// nothing may crash, reliable data must be handed over in strictly rising order per channel, and
// the memory the peer holds for the remote side must stay within its cap.
//
// Input: repeated [time step in ms, 1 byte][length, 2 bytes big-endian][that many datagram bytes].
// The peer was accepted with challenge 0, so a datagram whose bytes 8-11 are zero is genuine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "transport/rudp_peer.hpp"

namespace {

using namespace tavix::rudp;

class NullSink : public DatagramSink {
  public:
    bool is_open() const override { return true; }
    void set_non_blocking(bool) override {}
    bool send_buffers(std::span<const std::span<const uint8_t>>, const RudpEndpoint&) override {
        return true;
    }
    bool connect(const std::string&, uint16_t) override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RudpOptions options;
    options.time_base = 1000;
    options.max_payload = 64000;
    options.max_held_bytes = 100000;
    NullSink sink;
    RudpPeer peer(options);
    uint32_t last_reliable[256] = {};
    peer.on_command = [&](RudpCommand&& c) {
        if (c.payload_size() > options.max_payload) {
            std::abort();
        }
        // Routing goes by the flags, not the type: reliable sequenced is bit 0 without bit 1.
        if ((c.header.flags & 3) == 1) {
            uint32_t& last = last_reliable[c.header.channel_id];
            if (c.header.reliable_seq <= last) {
                std::abort();
            }
            last = c.header.reliable_seq;
        }
    };
    uint32_t now = 1000;
    peer.accept(sink, RudpEndpoint::parse("10.0.0.1", 5000), 1, 0, now);
    size_t offset = 0;
    while (offset + 3 <= size && peer.state != RudpConnectionState::disconnected) {
        now += data[offset];
        const size_t length = size_t{data[offset + 1]} << 8 | data[offset + 2];
        offset += 3;
        const std::span<const uint8_t> datagram(data + offset, std::min(length, size - offset));
        offset += datagram.size();
        peer.receive_datagram(datagram, now);
        // Beyond the cap by at most what one datagram added before the check disconnected it.
        if (peer.state != RudpConnectionState::disconnected && peer.held_memory() > options.max_held_bytes) {
            std::abort();
        }
        peer.service(now);
    }
    return 0;
}
