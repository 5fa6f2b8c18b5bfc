#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "transport/rudp_endpoint.hpp"

namespace tavix::rudp {

class RudpPeer;

// One whole datagram of a batch.
struct OutgoingDatagram {
    std::span<const uint8_t> bytes;
    const RudpEndpoint* to = nullptr;  // empty or null: the connected remote
};

// What became of a datagram a peer handed over: gone, failed, or queued for a later batch whose
// outcome the peer learns through `RudpPeer::datagram_sent` / `RudpPeer::datagram_failed`.
enum class SinkSend : uint8_t { sent, failed, queued };

// Where a peer's datagrams go: the port's UDP socket in the server, a capture or a simulated link
// in tests. The peer never owns it.
class DatagramSink {
  public:
    virtual ~DatagramSink() = default;

    // Sends the datagrams in order; returns how many left before the first that failed (which
    // is then not sent, nor any after it). One send_buffers each unless the sink does better.
    virtual size_t send_batch(std::span<const OutgoingDatagram> datagrams) {
        static const RudpEndpoint connected;
        for (size_t i = 0; i < datagrams.size(); ++i) {
            const std::span<const uint8_t> pieces[] = {datagrams[i].bytes};
            if (!send_buffers(pieces, datagrams[i].to != nullptr ? *datagrams[i].to : connected)) {
                return i;
            }
        }
        return datagrams.size();
    }
    // How a peer sends: at once here; a batching sink queues the datagram instead.
    virtual SinkSend send_for(RudpPeer& owner, std::span<const std::span<const uint8_t>> pieces,
                              const RudpEndpoint& to) {
        static_cast<void>(owner);
        return send_buffers(pieces, to) ? SinkSend::sent : SinkSend::failed;
    }
    // The peer goes away: what it queued is sent without telling it.
    virtual void forget(const RudpPeer& owner) { static_cast<void>(owner); }

    virtual bool is_open() const = 0;
    virtual void set_non_blocking(bool enabled) = 0;
    // Sends one datagram made of the pieces in order; an empty endpoint means the connected
    // remote. True only when the whole datagram went out.
    virtual bool send_buffers(std::span<const std::span<const uint8_t>> pieces, const RudpEndpoint& to) = 0;
    // Client side: connects the socket to a literal host and port.
    virtual bool connect(const std::string& host, uint16_t port) = 0;
};

}  // namespace tavix::rudp
