#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "transport/rudp_peer.hpp"
#include "transport/rudp_protocol.hpp"
#include "transport/udp_socket.hpp"
#include "transport/udp_socket_sink.hpp"

namespace tavix::test {

// The bytes of one datagram holding these commands (the command count is theirs).
std::vector<uint8_t> encode_datagram(const rudp::RudpDatagramHeader& header,
                                     std::span<const rudp::RudpCommand> commands);

// Waits up to `timeout_ms` for the socket to become readable.
bool wait_readable(const rudp::UdpSocket& socket, int timeout_ms);

// A plain IPv4 UDP socket on loopback that sends raw bytes to one port.
struct RawUdpClient {
    RawUdpClient();
    bool send(std::span<const uint8_t> bytes);
    // The next datagram within the timeout, if one came.
    std::optional<std::vector<uint8_t>> receive(int timeout_ms = 1000);
    // Every datagram that arrives within the timeout after the last one.
    std::vector<std::vector<uint8_t>> drain(int quiet_ms = 20);

    rudp::UdpSocket& socket() { return *socket_; }

    rudp::RudpEndpoint server;

  private:
    // Held apart so that the client can be moved around (sockets are not).
    std::unique_ptr<rudp::UdpSocket> socket_ = std::make_unique<rudp::UdpSocket>();
};

// A client-role peer reading its own connected socket, keeping every payload it is given.
struct LoopbackClient {
    explicit LoopbackClient(const rudp::RudpOptions& options);
    bool connect(uint16_t port, uint32_t steady_now_ms);
    // Reads what waits on the socket into the peer, then services it.
    void pump(uint32_t steady_now_ms);
    // Sends raw bytes on the peer's own socket (to forge what this client says).
    bool send_raw(std::span<const uint8_t> bytes) { return socket.send(bytes); }

    rudp::UdpSocket socket;
    rudp::UdpSocketSink sink;
    rudp::RudpPeer peer;
    std::vector<rudp::RudpCommand> received;
};

}  // namespace tavix::test
