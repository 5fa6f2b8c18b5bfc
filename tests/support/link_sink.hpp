#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "support/link_simulator.hpp"
#include "transport/datagram_sink.hpp"
#include "transport/rudp_endpoint.hpp"
#include "transport/rudp_peer.hpp"
#include "transport/rudp_protocol.hpp"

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

// Hands the datagrams that reached each node by `clock_ms` to its peer through `receive`, as a
// port's server would: the first datagram to reach the server node makes `server` accept the
// connection with that datagram's challenge.
template <typename Receive>
void deliver_datagrams(LinkSimulator& link, int client_node, int server_node, rudp::RudpPeer& client,
                       rudp::RudpPeer& server, rudp::DatagramSink& server_sink, bool& accepted,
                       uint32_t clock_ms, Receive receive) {
    for (auto& d : link.receive(server_node, clock_ms)) {
        if (!accepted) {
            rudp::RudpDatagram first = rudp::decode_datagram(d.bytes);
            server.accept(server_sink, rudp::RudpEndpoint::parse("10.1.1.1", 4000), 1, first.header.challenge,
                          clock_ms);
            accepted = true;
        }
        receive(server, d.bytes, clock_ms);
    }
    for (auto& d : link.receive(client_node, clock_ms)) {
        receive(client, d.bytes, clock_ms);
    }
}

}  // namespace tavix::test
