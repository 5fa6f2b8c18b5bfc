/*
 * Passes a peer's datagram calls straight on to a UdpSocket that belongs to someone else, adding
 * no state or checks.
 */
#pragma once

#include <string>

#include "transport/datagram_sink.hpp"
#include "transport/udp_socket.hpp"

namespace tavix::rudp {

// The port's UDP socket as the place a peer's datagrams go.
class UdpSocketSink : public DatagramSink {
  public:
    // Only a reference is kept, so the socket has to outlive the sink.
    explicit UdpSocketSink(UdpSocket& socket) : socket_(socket) {}

    bool is_open() const override { return socket_.valid(); }
    void set_non_blocking(bool enabled) override { socket_.set_non_blocking(enabled); }
    bool send_buffers(std::span<const std::span<const uint8_t>> pieces, const RudpEndpoint& to) override {
        return socket_.send_buffers(pieces, to);
    }
    // This replaces the handle inside the shared UdpSocket, so its other users move to the new
    // socket too.
    bool connect(const std::string& host, uint16_t port) override { return socket_.connect(host, port); }
    size_t send_batch(std::span<const OutgoingDatagram> datagrams) override {
        return socket_.send_batch(datagrams);
    }

    UdpSocket& socket() { return socket_; }

  private:
    UdpSocket& socket_;
};

}  // namespace tavix::rudp
