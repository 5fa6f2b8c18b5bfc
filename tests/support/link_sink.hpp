#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "support/link_simulator.hpp"
#include "transport/datagram_sink.hpp"

namespace tavix::test {

// The socket of one node of a simulated link: whatever a peer sends through it goes to `to_node`
// at the simulated time `*clock_ms`.
class LinkSink : public rudp::DatagramSink {
  public:
    LinkSink(LinkSimulator& link, int from_node, int to_node, const uint32_t& clock_ms)
        : link_(link), from_(from_node), to_(to_node), clock_(clock_ms) {}

    bool is_open() const override { return true; }
    void set_non_blocking(bool) override {}
    bool send_buffers(std::span<const std::span<const uint8_t>> pieces, const rudp::RudpEndpoint&) override;
    bool connect(const std::string&, uint16_t) override { return true; }

  private:
    LinkSimulator& link_;
    int from_;
    int to_;
    const uint32_t& clock_;
};

}  // namespace tavix::test
