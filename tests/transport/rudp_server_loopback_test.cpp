// RudpServer over real loopback sockets, with a client-role peer on its own socket.

#include <poll.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "transport/rudp_server.hpp"
#include "transport/udp_socket_sink.hpp"

namespace tavix::rudp {
namespace {

// A client-role peer reading its own connected socket.
struct LoopbackClient {
    explicit LoopbackClient(const RudpOptions& options) : sink(socket), peer(options) {
        peer.on_command = [this](RudpCommand&& c) { received.emplace_back(c.payload().begin(), c.payload().end()); };
    }

    bool connect(uint16_t port, uint32_t now_ms) { return peer.connect(sink, "127.0.0.1", port, now_ms); }

    void pump(uint32_t now_ms) {
        std::vector<uint8_t> buffer(1500);
        for (;;) {
            RudpEndpoint from;
            ReceiveResult r = socket.receive_from(buffer.data(), buffer.size(), from);
            if (!r.has_datagram()) {
                break;
            }
            peer.receive_datagram(std::span<const uint8_t>(buffer.data(), r.size), now_ms);
        }
        peer.service(now_ms);
    }

    UdpSocket socket;
    UdpSocketSink sink;
    RudpPeer peer;
    std::vector<std::vector<uint8_t>> received;
};

// The server side as the manager drives it: the connected peer gets a command callback.
struct LoopbackServer {
    explicit LoopbackServer(const RudpOptions& options) : server(options) {
        server.on_peer = [this](std::shared_ptr<RudpPeer> peer) {
            peers.push_back(peer);
            peer->on_command = [this](RudpCommand&& c) {
                received.emplace_back(c.payload().begin(), c.payload().end());
                channels.push_back(c.header.channel_id);
            };
        };
    }

    void pump(uint32_t now_ms) {
        pollfd p{server.socket.handle(), POLLIN, 0};
        ::poll(&p, 1, 1);
        server.service_self(now_ms);
        uint32_t budget_us = 100000;
        server.service_peers(budget_us, now_ms);
    }

    RudpServer server;
    std::vector<std::shared_ptr<RudpPeer>> peers;
    std::vector<std::vector<uint8_t>> received;
    std::vector<uint8_t> channels;
};

RudpOptions loopback_options() {
    RudpOptions o;
    o.time_base = steady_ms();
    return o;
}

// The basic path must work end to end on a real port: Connect accepted, the connection reported
// once, and reliable payloads delivered in order and intact in both directions.
TEST(RudpServerLoopback, ConnectsAndDeliversBothWays) {
    const RudpOptions options = loopback_options();
    LoopbackServer s(options);
    ASSERT_TRUE(s.server.bind(0, true));
    LoopbackClient client(options);
    ASSERT_TRUE(client.connect(s.server.local_port(), steady_ms()));

    for (int i = 0; i < 500 && (s.peers.empty() || client.peer.state != RudpConnectionState::connected); ++i) {
        s.pump(steady_ms());
        client.pump(steady_ms());
    }
    ASSERT_EQ(s.peers.size(), 1u);
    ASSERT_EQ(client.peer.state, RudpConnectionState::connected);
    EXPECT_EQ(client.peer.peer_id, 1);
    EXPECT_EQ(s.server.peer_count(), 1u);

    std::mt19937 rng(7);
    std::vector<std::vector<uint8_t>> sent;
    for (size_t size : {1u, 100u, 1152u, 1153u, 5000u}) {
        std::vector<uint8_t> p(size);
        for (auto& b : p) {
            b = static_cast<uint8_t>(rng());
        }
        ASSERT_TRUE(client.peer.send(p, {1, RudpDelivery::reliable}));
        ASSERT_TRUE(s.peers[0]->send(p, {0, RudpDelivery::reliable}));
        sent.push_back(std::move(p));
    }
    for (int i = 0; i < 500 && (s.received.size() < sent.size() || client.received.size() < sent.size()); ++i) {
        client.pump(steady_ms());
        s.pump(steady_ms());
    }
    EXPECT_EQ(s.received, sent);
    EXPECT_EQ(client.received, sent);
    EXPECT_EQ(s.channels, std::vector<uint8_t>(sent.size(), 1));
}

}  // namespace
}  // namespace tavix::rudp
