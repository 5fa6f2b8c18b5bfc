/*
 * Sends a peer's first datagram through a sink over one loopback UDP socket, reads it from a
 * second, then decodes it to check header, command and source port.
 */
#include "transport/udp_socket_sink.hpp"

#include <gtest/gtest.h>

#include <array>

#include "transport/rudp_peer.hpp"

namespace tavix::rudp {
namespace {

// Guards against the peer's datagrams not reaching the remote side through a real socket, or
// arriving in more than one piece.
TEST(UdpSocketSink, PeerDatagramArrivesWholeOnLoopback) {
    UdpSocket server_socket;
    UdpSocket client_socket;
    // Port 0 lets the system pick a free port, so the real number must come from local_port()
    // after the bind.
    ASSERT_TRUE(server_socket.bind(0, false));
    ASSERT_TRUE(client_socket.bind(0, false));
    UdpSocketSink sink(server_socket);
    RudpOptions options;
    options.time_base = 1;
    RudpPeer peer(options);
    peer.accept(sink, RudpEndpoint::parse("127.0.0.1", client_socket.local_port()), 3, 0x01020304u, 1);
    // No further call drives the peer: accept() itself must already have sent something.
    EXPECT_GT(peer.bytes_out, 0u);

    std::array<uint8_t, 1200> buffer{};
    RudpEndpoint from;
    client_socket.set_non_blocking(false);
    ReceiveResult got = client_socket.receive_from(buffer.data(), buffer.size(), from);
    ASSERT_TRUE(got.has_datagram());
    // One read must account for every byte counted as sent; a second datagram would leave the size
    // short.
    EXPECT_EQ(got.size, peer.bytes_out);
    auto datagram = decode_datagram(std::span<const uint8_t>(buffer.data(), got.size));
    EXPECT_EQ(datagram.header.peer_id, 3);
    EXPECT_EQ(datagram.header.challenge, 0x01020304u);
    ASSERT_EQ(datagram.commands.size(), 1u);
    EXPECT_EQ(datagram.commands[0].header.type, RudpCommandType::VerifyConnect);
    EXPECT_EQ(from.port(), server_socket.local_port());
}

}  // namespace
}  // namespace tavix::rudp
