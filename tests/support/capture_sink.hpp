#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transport/datagram_sink.hpp"
#include "transport/rudp_protocol.hpp"

namespace tavix::test {

// A datagram sink that keeps what it is given, and fails sends on request.
class CaptureSink : public rudp::DatagramSink {
  public:
    bool is_open() const override { return open; }
    void set_non_blocking(bool enabled) override { non_blocking = enabled; }
    bool send_buffers(std::span<const std::span<const uint8_t>> pieces,
                      const rudp::RudpEndpoint& to) override;
    bool connect(const std::string& host, uint16_t port) override;

    // The captured datagrams decoded; throws if one does not decode.
    std::vector<rudp::RudpDatagram> decoded() const;
    // The captured datagrams decoded, then forgets them.
    std::vector<rudp::RudpDatagram> take_decoded();

    struct Sent {
        std::vector<uint8_t> bytes;
        rudp::RudpEndpoint to;
    };
    std::vector<Sent> sent;
    uint64_t attempts = 0;
    // Sends fail while this is above 0 (each failure counts it down); -1 fails every send.
    int fail_sends = 0;
    bool open = true;
    bool non_blocking = false;
    bool connect_result = true;
};

}  // namespace tavix::test
