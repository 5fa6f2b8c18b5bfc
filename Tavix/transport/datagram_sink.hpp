#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "transport/rudp_endpoint.hpp"

namespace tavix::rudp {

// Where a peer's datagrams go: the port's UDP socket in the server, a capture or a simulated link
// in tests. The peer never owns it.
class DatagramSink {
  public:
    virtual ~DatagramSink() = default;

    virtual bool is_open() const = 0;
    virtual void set_non_blocking(bool enabled) = 0;
    // Sends one datagram made of the pieces in order; an empty endpoint means the connected
    // remote. True only when the whole datagram went out.
    virtual bool send_buffers(std::span<const std::span<const uint8_t>> pieces, const RudpEndpoint& to) = 0;
    // Client side: connects the socket to a literal host and port.
    virtual bool connect(const std::string& host, uint16_t port) = 0;
};

}  // namespace tavix::rudp
