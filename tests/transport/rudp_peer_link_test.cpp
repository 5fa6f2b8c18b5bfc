#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "support/link_simulator.hpp"
#include "support/link_sink.hpp"
#include "transport/rudp_peer.hpp"

namespace tavix::rudp {
namespace {

using tavix::test::deliver_datagrams;
using tavix::test::LinkConditions;
using tavix::test::LinkSimulator;
using tavix::test::LinkSink;

constexpr int k_client_node = 1;
constexpr int k_server_node = 2;

// Hands a datagram to a peer the plain way: every reliable command is acknowledged, ACKs and the
// handshake go to the peer, reliable data into its channel. Enough to drive the sending side.
void pump(RudpPeer& peer, const std::vector<uint8_t>& bytes, uint32_t steady_now_ms) {
    RudpDatagram d = decode_datagram(bytes);
    if (d.header.challenge != peer.connect_id) {
        return;
    }
    peer.set_clock(steady_now_ms);
    for (auto& c : d.commands) {
        if (c.header.flags & command_flag_reliable) {
            peer.queue_ack(c.header, d.header.sent_time);
        }
        switch (c.header.type) {
            case RudpCommandType::Ack:
            case RudpCommandType::AckUnsequenced:
                peer.handle_ack(c.header);
                break;
            case RudpCommandType::VerifyConnect:
                peer.handle_verify_connect(c);
                break;
            case RudpCommandType::Reliable:
                peer.channel(c.header.channel_id)->receive_reliable(std::move(c));
                break;
            case RudpCommandType::Fragment: {
                RudpCommandHeader h = c.header;
                if (peer.channel(h.channel_id)->receive_reliable(std::move(c)) == ChannelReceive::accepted) {
                    peer.receive_fragment(h);
                }
                break;
            }
            default:
                break;
        }
    }
}

struct LinkCase {
    const char* name;
    LinkConditions conditions;
};

// Guards against loss, duplication or reordering breaking the send path: every reliable payload,
// fragmented or not, arrives once, in order and byte for byte, through retransmission alone.
TEST(RudpPeerLink, ReliableDeliveryThroughAnImperfectLink) {
    const LinkCase cases[] = {
        {"clean", {}},
        {"10% loss",
         {.loss_percent = 10, .duplicate_percent = 5, .reorder_percent = 10, .delay_ms = 5, .jitter_ms = 3}},
        {"25% loss",
         {.loss_percent = 25,
          .duplicate_percent = 10,
          .reorder_percent = 20,
          .delay_ms = 10,
          .jitter_ms = 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkSimulator link(1234);
        link.set_conditions(c.conditions);
        uint32_t clock = 5000;
        LinkSink client_sink(link, k_client_node, k_server_node, clock);
        LinkSink server_sink(link, k_server_node, k_client_node, clock);
        RudpOptions options;
        options.time_base = 5000;
        // Heavy loss must not end the connection here: this test is about what arrives.
        options.max_retransmits = 40;
        options.backoff_after = 3;
        options.timeout = 600000;
        RudpPeer client(options);
        RudpPeer server(options);
        bool accepted = false;

        std::mt19937 rng(99);
        std::vector<std::vector<uint8_t>> sent;
        for (int i = 0; i < 150; ++i) {
            std::vector<uint8_t> p(std::uniform_int_distribution<size_t>(0, 3000)(rng));
            for (auto& b : p) {
                b = static_cast<uint8_t>(rng());
            }
            sent.push_back(std::move(p));
        }
        std::vector<std::vector<uint8_t>> received;
        size_t next_to_send = 0;

        ASSERT_TRUE(client.connect(client_sink, clock));
        for (; clock < 5000 + 300000 && received.size() < sent.size(); ++clock) {
            deliver_datagrams(link, k_client_node, k_server_node, client, server, server_sink, accepted,
                              clock, pump);
            if (client.state == RudpConnectionState::connected && clock % 20 == 0) {
                for (int k = 0; k < 3 && next_to_send < sent.size(); ++k) {
                    ASSERT_TRUE(client.send(sent[next_to_send++], {0, RudpDelivery::reliable}));
                }
            }
            while (auto got = server.channel(0)->take_deliverable(0)) {
                received.emplace_back(got->payload().begin(), got->payload().end());
            }
            client.flush(false, clock);
            if (accepted) {
                server.flush(false, clock);
            }
        }
        EXPECT_EQ(client.state, RudpConnectionState::connected);
        EXPECT_EQ(server.state, RudpConnectionState::connected);
        ASSERT_EQ(received.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(received[i], sent[i]) << "payload " << i;
        }
    }
}

// Guards against the last words of a connection being lost with the datagram that carried them,
// or cut off by a Disconnect that overtook them: a server that sends events and an answer and then
// closes gracefully (a leave, a refused login) must get all of them, in order, and its Disconnect
// through a lossy link, with the transport settings the server runs with, and the client must
// learn of the close from the server instead of waiting on a connection that is gone. The
// handshake runs on a clean link; the request, the answers and the close on a lossy one.
TEST(RudpPeerLink, AnswerBeforeAGracefulCloseSurvivesLoss) {
    LinkSimulator link(2806);
    const LinkConditions lossy{
        .loss_percent = 10, .reorder_percent = 5, .reorder_delay_ms = 20, .delay_ms = 1};
    RudpOptions options;  // the server's retransmission limits and timeout
    auto receive = [](RudpPeer& peer, const std::vector<uint8_t>& bytes, uint32_t now_ms) {
        peer.receive_datagram(bytes, now_ms);
    };
    const std::vector<uint8_t> request{1, 2, 3};
    const std::vector<std::vector<uint8_t>> answers{{4}, {5, 5}, {6, 6, 6}};
    int answered = 0;
    int told = 0;
    constexpr int k_connections = 200;
    uint32_t clock = 1000;
    for (int n = 0; n < k_connections; ++n) {
        link.set_conditions(LinkConditions{.delay_ms = 1});
        LinkSink client_sink(link, k_client_node, k_server_node, clock);
        LinkSink server_sink(link, k_server_node, k_client_node, clock);
        options.time_base = clock;
        RudpPeer client(options);
        RudpPeer server(options);
        bool accepted = false;
        std::vector<std::vector<uint8_t>> got;
        server.on_command = [&](RudpCommand&&) {
            for (const auto& a : answers) {
                server.send(a, {0, RudpDelivery::reliable});
            }
            server.disconnect(false);
        };
        client.on_command = [&](RudpCommand&& c) {
            got.emplace_back(c.payload().begin(), c.payload().end());
        };
        ASSERT_TRUE(client.connect(client_sink, clock));
        bool asked = false;
        const uint32_t end = clock + 20000;
        for (; clock < end; ++clock) {
            deliver_datagrams(link, k_client_node, k_server_node, client, server, server_sink, accepted,
                              clock, receive);
            if (!asked && client.state == RudpConnectionState::connected &&
                server.state == RudpConnectionState::connected) {
                link.set_conditions(lossy);
                asked = client.send(request, {0, RudpDelivery::reliable});
            }
            client.service(clock);
            if (accepted) {
                server.service(clock);
            }
            if (client.state == RudpConnectionState::disconnected && server.finished()) {
                break;
            }
        }
        answered += got == answers ? 1 : 0;
        told += client.disconnect_reason == RudpDisconnectReason::remote ? 1 : 0;
        EXPECT_TRUE(server.finished()) << "connection " << n;
        // What is still in flight belongs to this connection only.
        for (uint32_t t = 0; t < 100; ++t, ++clock) {
            link.receive(k_client_node, clock);
            link.receive(k_server_node, clock);
        }
    }
    EXPECT_EQ(answered, k_connections);
    EXPECT_EQ(told, k_connections);
}

}  // namespace
}  // namespace tavix::rudp
