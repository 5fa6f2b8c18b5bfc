// RudpServer on a real loopback port: hand-written handshake bytes, peer ids and Connect
// parameters, the budgeted round-robin service, hostile input, and a loopback soak.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/hex_bytes.hpp"
#include "support/rudp_loopback.hpp"
#include "transport/rudp_server.hpp"

namespace tavix::rudp {
namespace {

using tavix::test::encode_datagram;
using tavix::test::from_hex;
using tavix::test::LoopbackClient;
using tavix::test::RawUdpClient;
using tavix::test::wait_readable;

// A time origin on a whole second, so that tests know which second of the peer clock they are in.
uint32_t whole_second_origin() {
    return (steady_ms() / 1000 + 1) * 1000;
}

// The server as the manager drives it: connected peers get callbacks that record what they see.
struct ServerHarness {
    explicit ServerHarness(const RudpOptions& options) : server(options), origin(options.time_base) {
        server.on_peer = [this](std::shared_ptr<RudpPeer> peer) {
            connected.push_back(peer);
            RudpPeer* raw = peer.get();
            peer->on_command = [this, raw](RudpCommand&& c) {
                delivered_ids.push_back(raw->peer_id);
                delivered.push_back(std::move(c));
            };
            peer->on_state_change = [this, raw](RudpConnectionState s) {
                states.emplace_back(raw->peer_id, s);
            };
            auto hook = on_connected;
            if (hook) {
                hook(peer);
            }
        };
        EXPECT_TRUE(server.bind(0, true));
        port = server.local_port();
    }

    // Reads what arrives within `wait_ms` at server time `at_ms`.
    void read(uint32_t at_ms, int wait_ms = 200) {
        wait_readable(server.socket, wait_ms);
        server.service_self(origin + at_ms);
    }
    void service(uint32_t at_ms) {
        uint32_t budget_us = 1000000;
        server.service_peers(budget_us, origin + at_ms);
    }

    RawUdpClient raw_client() {
        RawUdpClient c;
        c.server = RudpEndpoint::parse("127.0.0.1", port);
        return c;
    }

    RudpServer server;
    uint32_t origin;
    uint16_t port = 0;
    std::vector<std::shared_ptr<RudpPeer>> connected;
    std::vector<RudpCommand> delivered;
    std::vector<uint16_t> delivered_ids;
    std::vector<std::pair<uint16_t, RudpConnectionState>> states;
    std::function<void(const std::shared_ptr<RudpPeer>&)> on_connected;
};

RudpOptions server_options() {
    RudpOptions o;
    o.time_base = whole_second_origin();
    return o;
}

std::vector<uint32_t> acked_seqs(const std::vector<std::vector<uint8_t>>& datagrams) {
    std::vector<uint32_t> out;
    for (const auto& bytes : datagrams) {
        for (const auto& c : decode_datagram(bytes).commands) {
            if (c.header.type == RudpCommandType::Ack || c.header.type == RudpCommandType::AckUnsequenced) {
                out.push_back(c.header.acked_seq);
            }
        }
    }
    return out;
}

// A Connect on the system channel with sequence `seq` and the standard 32-byte payload.
RudpCommand connect_command(uint32_t seq, uint16_t mtu = 1200, uint8_t channels = 2) {
    RudpCommandHeader h;
    h.type = RudpCommandType::Connect;
    h.channel_id = 255;
    h.flags = 1;
    h.reliable_seq = seq;
    return RudpCommand(h, make_connect_payload(mtu, channels));
}

RudpCommand command(RudpCommandType type, uint8_t channel, uint8_t flags, uint32_t seq, size_t payload = 0) {
    RudpCommandHeader h;
    h.type = type;
    h.channel_id = channel;
    h.flags = flags;
    h.reliable_seq = seq;
    return RudpCommand(h, std::vector<uint8_t>(payload, 0x42));
}

// A raw client that went through the handshake by hand: Connect, then the ACK of the VerifyConnect.
struct RawPeer {
    RawUdpClient udp;
    uint32_t challenge = 0;
    uint16_t id = 0;
    uint32_t next_seq = 1;  // on channel 0

    bool send(std::vector<RudpCommand> commands, uint32_t sent_time = 0) {
        RudpDatagramHeader h;
        h.peer_id = id;
        h.sent_time = sent_time;
        h.challenge = challenge;
        return udp.send(encode_datagram(h, commands));
    }
};

RawPeer raw_connected(ServerHarness& s, uint32_t challenge, uint32_t at_ms) {
    RawPeer p{s.raw_client(), challenge};
    p.send({connect_command(1)});
    s.read(at_ms);
    auto verify = p.udp.receive();
    EXPECT_TRUE(verify.has_value());
    if (!verify) {
        return p;
    }
    RudpDatagram d = decode_datagram(*verify);
    p.id = d.header.peer_id;
    p.send({make_ack(d.commands.at(0).header, d.header.sent_time)});
    s.read(at_ms);
    return p;
}

// Guards against any byte of the handshake, the ACK, the idle ping or the Disconnect handling
// differing from the wire layout. Every datagram is written out by hand.
TEST(RudpServerLoopback, HandshakeBytes) {
    ServerHarness s(server_options());
    RawUdpClient client = s.raw_client();

    // Connect: peer id FFFF, sent at 100, challenge DEADBEEF; mtu 1200, two channels.
    ASSERT_TRUE(
        client.send(from_hex("FFFF 00 01 00000064 DEADBEEF"
                             "02 FF 01 04 0000002C 00000001"
                             "000004B0 00008000 00000002 00000000 00000000 00001388 00000002 00000002")));
    s.read(50);
    ASSERT_EQ(s.server.peer_count(), 1u);
    // VerifyConnect at server time 50 (0x32), id 1, on its own: the ACK waits for the next flush.
    EXPECT_EQ(client.receive(),
              from_hex("0001 00 01 00000032 DEADBEEF"
                       "03 FF 01 04 0000002C 00000001"
                       "0001 0000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"));
    s.service(60);
    // The ACK of the Connect, echoing its sequence 1 and its sent time 100.
    EXPECT_EQ(client.receive(), from_hex("0001 00 01 0000003C DEADBEEF"
                                         "01 FF 00 04 00000014 00000000 00000001 00000064"));
    EXPECT_TRUE(s.connected.empty());

    // The client acknowledges the VerifyConnect: the connection is established and reported once.
    ASSERT_TRUE(
        client.send(from_hex("0001 00 01 000000C8 DEADBEEF"
                             "01 FF 00 04 00000014 00000000 00000001 00000032")));
    s.read(80);
    ASSERT_EQ(s.connected.size(), 1u);
    EXPECT_EQ(s.connected[0]->state, RudpConnectionState::connected);
    EXPECT_EQ(s.connected[0]->options.mtu, 1200);

    // Idle: no Ping until more than 1000 ms have passed since the last ACK (at 80).
    s.service(1080);
    EXPECT_FALSE(client.receive(30).has_value());
    s.service(1081);
    EXPECT_EQ(client.receive(), from_hex("0001 00 01 00000439 DEADBEEF"
                                         "05 FF 01 04 0000000C 00000002"));

    // Disconnect from the client: acknowledged at once, the peer is gone from the server.
    ASSERT_TRUE(
        client.send(from_hex("0001 00 01 0000012C DEADBEEF"
                             "04 FF 01 04 0000000C 00000002")));
    s.read(1100);
    EXPECT_EQ(client.receive(), from_hex("0001 00 01 0000044C DEADBEEF"
                                         "01 FF 00 04 00000014 00000000 00000002 0000012C"));
    EXPECT_EQ(s.server.peer_count(), 0u);
    EXPECT_EQ(s.server.find_peer(1), nullptr);
    ASSERT_FALSE(s.states.empty());
    EXPECT_EQ(s.states.back().second, RudpConnectionState::disconnected);
    s.service(1200);
    EXPECT_FALSE(client.receive(30).has_value());
}

// Guards against the client's Connect parameters being ignored or misread, and against the
// other commands of a Connect datagram going unacknowledged.
TEST(RudpServerLoopback, ConnectParameters) {
    ServerHarness s(server_options());
    RawUdpClient a = s.raw_client();
    RawUdpClient b = s.raw_client();
    RawUdpClient c = s.raw_client();
    RudpDatagramHeader h;
    h.peer_id = 0xFFFF;
    h.challenge = 7;

    // mtu 500 and 5 channels.
    ASSERT_TRUE(a.send(encode_datagram(h, std::vector{connect_command(1, 500, 5)})));
    s.read(10);
    // A payload shorter than 12 bytes: the server's own mtu and channel count.
    RudpCommand short_connect = command(RudpCommandType::Connect, 255, 1, 1, 8);
    ASSERT_TRUE(b.send(encode_datagram(h, std::vector{short_connect})));
    s.read(10);
    // A Ping ahead of the Connect in the same datagram.
    ASSERT_TRUE(c.send(
        encode_datagram(h, std::vector{command(RudpCommandType::Ping, 255, 1, 1), connect_command(2)})));
    s.read(10);
    ASSERT_EQ(s.server.peer_count(), 3u);

    auto pa = s.server.find_peer(1);
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(pa->options.mtu, 500);
    EXPECT_EQ(pa->channels.size(), 6u);
    EXPECT_NE(pa->channel(4), nullptr);
    EXPECT_EQ(pa->channel(5), nullptr);
    auto pb = s.server.find_peer(2);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(pb->options.mtu, s.server.options.mtu);
    EXPECT_EQ(pb->options.channel_count, s.server.options.channel_count);

    s.service(20);
    c.receive();  // the VerifyConnect
    EXPECT_EQ(acked_seqs(c.drain()), (std::vector<uint32_t>{1, 2}));
}

// Guards against id reuse pushing a live peer out of the id map (where servicing finds it), and
// against a wrong wrap of the id counter.
TEST(RudpServerLoopback, PeerIds) {
    ServerHarness s(server_options());
    std::vector<RawUdpClient> clients;
    auto connect_one = [&] {
        clients.push_back(s.raw_client());
        RudpDatagramHeader h;
        h.challenge = static_cast<uint32_t>(clients.size());
        clients.back().send(encode_datagram(h, std::vector{connect_command(1)}));
        s.read(10);
        auto verify = clients.back().receive();
        return verify ? decode_datagram(*verify).header.peer_id : -1;
    };
    EXPECT_EQ(connect_one(), 1);
    EXPECT_EQ(connect_one(), 2);
    EXPECT_EQ(connect_one(), 3);
    s.server.next_peer_id = 0xFFFF;
    EXPECT_EQ(connect_one(), 0xFFFF);
    EXPECT_EQ(connect_one(), 0);
    s.server.next_peer_id = 1;  // 1, 2 and 3 are still live
    EXPECT_EQ(connect_one(), 4);
    EXPECT_EQ(s.server.peer_count(), 6u);
    EXPECT_EQ(s.server.find_peer(1)->remote.port(), clients[0].socket().local_port());
}

// Guards the lookup of a datagram's peer: it belongs to the peer of its sender's address, whatever
// peer id its header names (another peer's, or one no peer has); a stranger naming a live peer's
// id reaches no one.
TEST(RudpServerLoopback, DatagramGoesToItsSendersPeerWhateverIdItNames) {
    ServerHarness s(server_options());
    RawPeer a = raw_connected(s, 0xA, 10);
    RawPeer b = raw_connected(s, 0xB, 10);
    ASSERT_NE(a.id, b.id);
    s.service(10);
    a.udp.drain();
    b.udp.drain();
    RawPeer stranger{s.raw_client(), 0xA};
    struct Case {
        const char* name;
        RawPeer& sender;
        uint16_t named_id;
        std::optional<uint16_t> delivered_to;
    };
    const Case cases[] = {
        {"its own id", a, a.id, a.id},
        {"the other peer's id", a, b.id, a.id},
        {"an id no peer has", b, 0x7000, b.id},
        {"a stranger naming a live peer", stranger, a.id, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.delivered_ids.clear();
        const uint64_t unknown_before = s.server.drops(RudpServerDrop::unknown_sender);
        const uint16_t own_id = c.sender.id;
        c.sender.id = c.named_id;
        c.sender.send({command(RudpCommandType::Reliable, 0, 1, c.sender.next_seq++, 4)});
        c.sender.id = own_id;
        s.read(20);
        s.service(20);
        if (c.delivered_to) {
            EXPECT_EQ(s.delivered_ids, std::vector<uint16_t>{*c.delivered_to});
            EXPECT_EQ(acked_seqs(c.sender.udp.drain()), std::vector<uint32_t>{c.sender.next_seq - 1});
        } else {
            EXPECT_TRUE(s.delivered_ids.empty());
            EXPECT_EQ(s.server.drops(RudpServerDrop::unknown_sender), unknown_before + 1);
        }
    }
    EXPECT_EQ(s.server.peer_count(), 2u);
}

// Each raw peer sends its next reliable command on channel 0; returns once the server holds all.
void send_reliable_from_each(ServerHarness& s, std::vector<RawPeer>& peers, uint32_t at_ms) {
    for (auto& p : peers) {
        p.send({command(RudpCommandType::Reliable, 0, 1, p.next_seq++, 4)}, at_ms);
    }
    auto all_held = [&] {
        return std::all_of(peers.begin(), peers.end(), [&](const RawPeer& p) {
            return s.server.find_peer(p.id)->channels[0].incoming_reliable.count() > 0;
        });
    };
    for (int i = 0; i < 50 && !all_held(); ++i) {
        s.read(at_ms, 20);
    }
}

// `count` raw peers through the handshake, serviced once, their clients read empty.
std::vector<RawPeer> connected_peers(ServerHarness& s, uint32_t count, uint32_t first_challenge) {
    std::vector<RawPeer> peers;
    for (uint32_t i = 0; i < count; ++i) {
        peers.push_back(raw_connected(s, first_challenge + i, 10));
    }
    EXPECT_EQ(s.connected.size(), count);
    s.service(20);
    for (auto& p : peers) {
        p.udp.drain();
    }
    return peers;
}

// The ids in the order they were first seen, repeats next to each other folded.
std::vector<uint16_t> distinct_in_order(std::vector<uint16_t> ids) {
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Guards against the budget being ignored or the round not resuming: peers are serviced from
// the highest id down, the ones the budget does not reach only get their ACKs out, and the next
// call goes on with them before the list is refilled.
TEST(RudpServerLoopback, BudgetedRoundRobin) {
    ServerHarness s(server_options());
    std::vector<RawPeer> peers = connected_peers(s, 3, 100);
    uint64_t fake_us = 0;
    s.server.clock_us = [&] { return fake_us += 1000; };  // every reading 1 ms later

    auto round = [&](uint32_t at_ms, uint32_t budget_us) {
        send_reliable_from_each(s, peers, at_ms);
        s.delivered_ids.clear();
        s.server.service_peers(budget_us, s.origin + at_ms);
        std::vector<size_t> acks;
        for (auto& p : peers) {
            acks.push_back(acked_seqs(p.udp.drain()).size());
        }
        EXPECT_EQ(budget_us, 0u);
        return std::make_pair(distinct_in_order(s.delivered_ids), acks);
    };
    // Peer 3 is serviced (its command delivered); 2 and 1 only flush their ACKs.
    auto [first, first_acks] = round(100, 500);
    EXPECT_EQ(first, std::vector<uint16_t>{3});
    EXPECT_EQ(first_acks, (std::vector<size_t>{1, 1, 1}));
    auto [second, second_acks] = round(200, 500);
    EXPECT_EQ(second, std::vector<uint16_t>{2});
    auto [third, third_acks] = round(300, 0);  // a budget of 0 still services one peer
    EXPECT_EQ(third, std::vector<uint16_t>{1});
    auto [fourth, fourth_acks] = round(400, 500);  // refilled: the highest id first again
    EXPECT_EQ(fourth, std::vector<uint16_t>{3});

    // With budget to spare, one call services everyone still waiting and deducts what it used.
    s.delivered_ids.clear();
    uint32_t budget_us = 100000;
    s.server.service_peers(budget_us, s.origin + 500);
    EXPECT_EQ(distinct_in_order(s.delivered_ids), (std::vector<uint16_t>{2, 1}));
    EXPECT_EQ(budget_us, 100000u - 3000u);  // three readings 1 ms apart
}

// Guards against a handler that keeps throwing holding up the round: its exception leaves the
// call (the caller logs it), and the next call goes on with the peers after it.
TEST(RudpServerLoopback, ThrowingHandlerDoesNotStallTheRound) {
    ServerHarness s(server_options());
    std::vector<RawPeer> peers;
    for (uint32_t i = 0; i < 3; ++i) {
        peers.push_back(raw_connected(s, 200 + i, 10));
    }
    s.server.find_peer(3)->on_command = [](RudpCommand&&) { throw std::runtime_error("handler failed"); };
    send_reliable_from_each(s, peers, 20);
    uint32_t budget_us = 1000000;
    EXPECT_THROW(s.server.service_peers(budget_us, s.origin + 30), std::runtime_error);
    s.delivered_ids.clear();
    s.server.service_peers(budget_us, s.origin + 31);
    EXPECT_EQ(s.delivered_ids, (std::vector<uint16_t>{2, 1}));
}

// What each received datagram holds: its ACKs and its data commands.
struct Contents {
    size_t acks = 0;
    size_t data = 0;
    friend bool operator==(const Contents&, const Contents&) = default;
};

std::vector<Contents> contents_of(const std::vector<std::vector<uint8_t>>& datagrams) {
    std::vector<Contents> out;
    for (const auto& bytes : datagrams) {
        Contents c;
        for (const auto& command : decode_datagram(bytes).commands) {
            const bool ack = command.header.type == RudpCommandType::Ack ||
                             command.header.type == RudpCommandType::AckUnsequenced;
            ++(ack ? c.acks : c.data);
        }
        out.push_back(c);
    }
    return out;
}

// Guards against what a round queues for a peer serviced earlier in it (or not in it at all)
// waiting for a later round, which the owner reaches only after its next socket wait (up to
// 125 ms): every peer relays what it gets to the others, as a room relays an event, and each
// client has everything, ACK and the other two relays in one datagram, once the one call ends.
TEST(RudpServerLoopback, WhatARoundQueuesLeavesPackedBeforeItEnds) {
    ServerHarness s(server_options());
    // Peers 1 to 3 send; peer 4 only receives.
    std::vector<RawPeer> senders = connected_peers(s, 4, 250);
    RawPeer receiver = std::move(senders.back());
    senders.pop_back();
    uint64_t fake_us = 0;
    s.server.clock_us = [&] { return fake_us += 10; };
    for (const auto& peer : s.connected) {
        RudpPeer* from = peer.get();
        peer->on_command = [&s, from](RudpCommand&& c) {
            for (const auto& other : s.connected) {
                if (other.get() != from) {
                    other->send(c.payload(), {0, RudpDelivery::reliable});
                }
            }
        };
    }
    send_reliable_from_each(s, senders, 100);
    uint32_t budget_us = 1000000;
    s.server.service_peers(budget_us, s.origin + 100);
    EXPECT_FALSE(s.server.has_pending_work());
    for (auto& p : senders) {
        EXPECT_EQ(contents_of(p.udp.drain()), (std::vector<Contents>{{1, 2}})) << "client of peer " << p.id;
    }
    EXPECT_EQ(contents_of(receiver.udp.drain()), (std::vector<Contents>{{0, 3}}));
}

// Guards against the owner waiting on its sockets while a peer has something to send or deliver:
// a send from outside a round (a task, an admin request), and more commands than one service
// delivers, keep it polling until a round has dealt with them; a gap in a reliable channel,
// which only the remote side can fill, does not.
TEST(RudpServerLoopback, WorkLeftAfterARoundKeepsTheOwnerPolling) {
    ServerHarness s(server_options());
    RawPeer p = raw_connected(s, 260, 10);
    ASSERT_EQ(s.connected.size(), 1u);
    s.service(20);
    p.udp.drain();
    EXPECT_FALSE(s.server.has_pending_work());

    ASSERT_TRUE(s.connected[0]->send(std::vector<uint8_t>{1, 2, 3}, {0, RudpDelivery::reliable}));
    EXPECT_TRUE(s.server.has_pending_work());
    s.service(30);
    EXPECT_FALSE(s.server.has_pending_work());
    EXPECT_EQ(contents_of(p.udp.drain()), (std::vector<Contents>{{0, 1}}));

    // Twenty commands in one datagram: a service delivers sixteen.
    std::vector<RudpCommand> twenty;
    for (int i = 0; i < 20; ++i) {
        twenty.push_back(command(RudpCommandType::Reliable, 0, 1, p.next_seq++, 1));
    }
    p.send(std::move(twenty), 40);
    auto held = [&] { return s.server.find_peer(p.id)->channels[0].incoming_reliable.count(); };
    for (int i = 0; i < 50 && held() < 20; ++i) {
        s.read(40, 20);
    }
    ASSERT_EQ(held(), 20u);
    s.service(40);
    EXPECT_EQ(s.delivered.size(), 16u);
    EXPECT_TRUE(s.server.has_pending_work());
    s.service(41);
    EXPECT_EQ(s.delivered.size(), 20u);
    EXPECT_FALSE(s.server.has_pending_work());

    // A command ahead of a missing one is held, acknowledged, and waits without polling.
    p.next_seq++;
    p.send({command(RudpCommandType::Reliable, 0, 1, p.next_seq++, 1)}, 50);
    for (int i = 0; i < 50 && held() == 0; ++i) {
        s.read(50, 20);
    }
    ASSERT_EQ(held(), 1u);
    s.service(50);
    EXPECT_EQ(s.delivered.size(), 20u);
    EXPECT_FALSE(s.server.has_pending_work());
}

// Guards against idle peers costing a visit every round, and against the peers that have work
// leaving the service order: highest id first, a budget of 0 services exactly one, the others
// only get a light flush, and the next call goes on below.
TEST(RudpServerLoopback, OnlyPeersWithWorkAreVisitedInOrder) {
    ServerHarness s(server_options());
    std::vector<RawPeer> peers = connected_peers(s, 4, 300);
    auto flushed_at = [&](uint16_t id) { return s.server.find_peer(id)->last_flush; };
    auto light_at = [&](uint16_t id) { return s.server.find_peer(id)->last_light_flush; };
    uint64_t fake_us = 0;
    s.server.clock_us = [&] { return fake_us += 1000; };

    const uint64_t visited = s.server.peers_visited;
    uint32_t budget_us = 0;
    s.server.service_peers(budget_us, s.origin + 100);
    EXPECT_EQ(s.server.peers_visited, visited) << "idle peers before their ping are not visited";
    EXPECT_FALSE(s.server.has_pending_work());

    // Peers 3 and 1 have a command waiting: 3 comes first, 1 only gets its ACK out.
    RawPeer& three = peers[2];
    RawPeer& one = peers[0];
    ASSERT_EQ(three.id, 3);
    ASSERT_EQ(one.id, 1);
    three.send({command(RudpCommandType::Reliable, 0, 1, three.next_seq++, 4)}, 150);
    one.send({command(RudpCommandType::Reliable, 0, 1, one.next_seq++, 4)}, 150);
    auto held = [&](uint16_t id) { return s.server.find_peer(id)->channels[0].incoming_reliable.count(); };
    for (int i = 0; i < 50 && (held(3) == 0 || held(1) == 0); ++i) {
        s.read(150, 20);
    }
    s.delivered_ids.clear();
    budget_us = 0;
    s.server.service_peers(budget_us, s.origin + 200);
    EXPECT_EQ(s.delivered_ids, std::vector<uint16_t>{3});
    EXPECT_EQ(flushed_at(3), 200u);
    EXPECT_EQ(light_at(1), 200u);
    EXPECT_EQ(acked_seqs(one.udp.drain()).size(), 1u);
    EXPECT_TRUE(s.server.has_pending_work());
    for (uint16_t id : {4, 2}) {
        EXPECT_EQ(flushed_at(id), 20u) << id;
        EXPECT_EQ(light_at(id), 0u) << id;
    }
    budget_us = 0;
    s.server.service_peers(budget_us, s.origin + 300);
    EXPECT_EQ(s.delivered_ids, (std::vector<uint16_t>{3, 1}));
    EXPECT_EQ(flushed_at(1), 300u);
    EXPECT_EQ(s.server.peers_visited, visited + 2);
    EXPECT_EQ(flushed_at(4), 20u);
}

// Guards against an idle peer that is no longer visited missing its deadlines: its ping, every
// retransmission of it and the final time-out come at exactly the times of a server that visits
// every peer every millisecond; and a datagram to it is handled by the next service.
TEST(RudpServerLoopback, UnvisitedIdlePeerKeepsItsDeadlines) {
    struct Run {
        std::vector<uint32_t> sent_times;  // peer times of the datagrams the client got
        uint32_t disconnected_at = 0;
        uint64_t visited = 0;
    };
    auto run = [](bool visit_all) {
        ServerHarness s(server_options());
        RawPeer p = raw_connected(s, 77, 10);
        EXPECT_EQ(s.connected.size(), 1u);
        Run r;
        const uint64_t visited = s.server.peers_visited;
        for (uint32_t at = 11; at < 9000 && r.disconnected_at == 0; ++at) {
            uint32_t budget_us = 1000000;
            if (visit_all) {
                s.server.service_all_peers(s.origin + at);
            } else {
                s.server.service_peers(budget_us, s.origin + at);
            }
            while (auto bytes = p.udp.receive(0)) {
                r.sent_times.push_back(decode_datagram(*bytes).header.sent_time);
            }
            if (s.server.find_peer(p.id) == nullptr ||
                s.server.find_peer(p.id)->state == RudpConnectionState::disconnected) {
                r.disconnected_at = at;
            }
        }
        r.visited = s.server.peers_visited - visited;
        return r;
    };
    const Run visited_every_ms = run(true);
    const Run unvisited = run(false);
    // The Connect's ACK, then the ping one interval after the last ACK and its retransmissions.
    ASSERT_GE(visited_every_ms.sent_times.size(), 5u);
    EXPECT_EQ(visited_every_ms.sent_times[1], 1011u);
    EXPECT_EQ(unvisited.sent_times, visited_every_ms.sent_times);
    EXPECT_NE(visited_every_ms.disconnected_at, 0u);
    EXPECT_EQ(unvisited.disconnected_at, visited_every_ms.disconnected_at);
    EXPECT_LT(unvisited.visited, 40u) << "visited only at its deadlines";
}

TEST(RudpServerLoopback, DatagramToAnUnvisitedPeerIsHandledAtOnce) {
    ServerHarness s(server_options());
    RawPeer p = raw_connected(s, 78, 10);
    s.service(20);
    p.udp.drain();
    const uint64_t visited = s.server.peers_visited;
    s.service(500);
    EXPECT_EQ(s.server.peers_visited, visited);
    p.send({command(RudpCommandType::Reliable, 0, 1, p.next_seq++, 4)}, 600);
    for (int i = 0; i < 50 && s.server.find_peer(p.id)->channels[0].incoming_reliable.count() == 0; ++i) {
        s.read(600, 20);
    }
    s.service(600);
    EXPECT_EQ(s.delivered_ids, std::vector<uint16_t>{p.id});
    EXPECT_EQ(acked_seqs(p.udp.drain()), std::vector<uint32_t>{1});
}

// Guards against a peer that someone still holds after its server is gone reaching the server's
// freed socket or callbacks: one still in the server's tables, one the server removed after its
// client closed it, and one removed while still connected. The server lives on the heap so that a
// touch of its memory is caught.
TEST(RudpServerLoopback, PeerOutlivingItsServer) {
    enum class Kept { connecting_in_tables, closed_by_client, removed_while_connected };
    for (const Kept kept_as :
         {Kept::connecting_in_tables, Kept::closed_by_client, Kept::removed_while_connected}) {
        SCOPED_TRACE(static_cast<int>(kept_as));
        std::shared_ptr<RudpPeer> kept;
        {
            auto s = std::make_unique<ServerHarness>(server_options());
            if (kept_as == Kept::connecting_in_tables) {
                RawUdpClient client = s->raw_client();
                RudpDatagramHeader h;
                h.challenge = 5;
                client.send(encode_datagram(h, std::vector{connect_command(1)}));
                s->read(10);
                kept = s->server.find_peer(1);
                ASSERT_NE(kept, nullptr);
            } else {
                RawPeer client = raw_connected(*s, 6, 10);
                ASSERT_EQ(s->connected.size(), 1u);
                kept = s->connected[0];
                if (kept_as == Kept::closed_by_client) {
                    client.send({command(RudpCommandType::Disconnect, 255, 1, 2)});
                    s->read(20);
                    ASSERT_EQ(kept->state, RudpConnectionState::disconnected);
                } else {
                    s->server.remove_peer(kept);
                }
                EXPECT_EQ(s->server.peer_count(), 0u);
                // The owner's callbacks go with the owner, as the manager's do.
                kept->on_state_change = nullptr;
                kept->on_command = nullptr;
            }
        }
        if (kept_as != Kept::closed_by_client) {
            EXPECT_EQ(kept->socket, nullptr);
        }
        if (kept_as == Kept::connecting_in_tables) {
            RudpCommandHeader verify;
            verify.type = RudpCommandType::VerifyConnect;
            verify.channel_id = 255;
            verify.flags = 1;
            verify.reliable_seq = 1;
            kept->handle_ack(make_ack(verify, 0).header);  // would report connected to the old server
            EXPECT_EQ(kept->state, RudpConnectionState::connected);
        }
        const uint8_t bytes[] = {1, 2, 3};
        kept->send(bytes, {0, RudpDelivery::reliable});
        kept->flush(false, kept->time_origin + 30);
        kept->flush(true, kept->time_origin + 40);
        kept->service(kept->time_origin + 50);
        EXPECT_FALSE(kept->send_raw(bytes));
        kept->disconnect(false);
        EXPECT_EQ(kept->state, RudpConnectionState::disconnected);
        kept.reset();
    }
}

struct Hostile {
    ServerHarness& s;
    RawPeer& attacker;
    std::vector<RawUdpClient>& strangers;
};

// One table of hostile inputs and what they must do to the offending peer, with the server still
// serving a well-behaved client afterwards.
TEST(RudpServerLoopback, HostileInputs) {
    enum class Outcome { kept, removed };
    struct Case {
        const char* name;
        std::function<void(RudpServer&)> configure;
        std::function<void(Hostile&)> act;
        Outcome attacker;
        std::optional<RudpServerDrop> drop;
    };
    auto pings = [](size_t n) {
        return std::vector<RudpCommand>(n, command(RudpCommandType::Ping, 255, 1, 1));
    };
    // The first piece of a message of `count` fragments and `total` bytes, carrying `bytes`.
    auto first_fragment = [](uint32_t count, uint32_t total, size_t bytes) {
        return [=](Hostile& h) {
            RudpCommand f = command(RudpCommandType::Fragment, 0, 1, 1, bytes);
            f.header.fragment_start_seq = 1;
            f.header.fragment_count = count;
            f.header.fragment_total_length = total;
            h.attacker.send({f});
        };
    };
    auto connect_stranger = [](Hostile& h) {
        h.strangers.push_back(h.s.raw_client());
        RudpDatagramHeader d;
        d.challenge = 99;
        h.strangers.back().send(encode_datagram(d, std::vector{connect_command(1)}));
    };
    const Case cases[] = {
        {"commands beyond the rate limit", nullptr,
         [pings](Hostile& h) {
             for (int i = 0; i < 16; ++i) {
                 h.attacker.send(pings(99));
             }
         },
         Outcome::removed, std::nullopt},
        {"reliable data on a channel that does not exist", nullptr,
         [](Hostile& h) { h.attacker.send({command(RudpCommandType::Reliable, 7, 1, 1, 10)}); },
         Outcome::kept, std::nullopt},
        {"fragmented message beyond the payload limit", nullptr, first_fragment(600, 600000, 100),
         Outcome::removed, std::nullopt},
        {"one short fragment announcing a large message", nullptr, first_fragment(1, 512000, 33),
         Outcome::removed, std::nullopt},
        {"out-of-order data beyond the held cap", [](RudpServer& s) { s.options.max_held_bytes = 20000; },
         [](Hostile& h) {
             for (uint32_t seq = 2; seq < 40; ++seq) {
                 h.attacker.send({command(RudpCommandType::Reliable, 0, 1, seq, 1000)});
             }
         },
         Outcome::removed, std::nullopt},
        {"garbage bytes", nullptr,
         [](Hostile& h) {
             h.attacker.udp.send(std::vector<uint8_t>{1, 2, 3, 4, 5});
         },
         Outcome::kept, RudpServerDrop::undecodable},
        {"datagram with a bad CRC", nullptr,
         [](Hostile& h) {
             h.attacker.udp.send(
                 from_hex("0001 CC 01 00000000 00000001 12345678 05 FF 01 04 0000000C 00000001"));
         },
         Outcome::kept, RudpServerDrop::undecodable},
        {"wrong challenge", nullptr,
         [pings](Hostile& h) {
             h.attacker.challenge ^= 1;
             h.attacker.send(pings(99));
             h.attacker.challenge ^= 1;
         },
         Outcome::kept, std::nullopt},
        {"stranger without a Connect", nullptr,
         [](Hostile& h) {
             h.strangers.push_back(h.s.raw_client());
             RudpDatagramHeader d;
             h.strangers.back().send(
                 encode_datagram(d, std::vector{command(RudpCommandType::Ping, 255, 1, 1)}));
         },
         Outcome::kept, RudpServerDrop::unknown_sender},
        {"Connect beyond the peer cap", [](RudpServer& s) { s.limits.max_peers = 2; }, connect_stranger,
         Outcome::kept, RudpServerDrop::peer_limit},
        {"Connects beyond the rate per source address",
         [](RudpServer& s) { s.limits.max_connects_per_source_per_second = 2; }, connect_stranger,
         Outcome::kept, RudpServerDrop::connect_rate},
        {"datagram whose handling throws", nullptr,
         [](Hostile& h) {
             h.s.server.find_peer(h.attacker.id)->on_state_change = [](RudpConnectionState) {
                 throw std::runtime_error("handler failed");
             };
             h.attacker.send({command(RudpCommandType::Disconnect, 255, 1, 2)});
         },
         Outcome::removed, RudpServerDrop::processing_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerHarness s(server_options());
        if (c.configure) {
            c.configure(s.server);
        }
        LoopbackClient good(s.server.options);
        ASSERT_TRUE(good.connect(s.port, s.origin));
        for (uint32_t t = 1;
             t < 200 && (s.connected.empty() || good.peer.state != RudpConnectionState::connected); ++t) {
            s.read(t, 20);
            s.service(t);
            wait_readable(good.socket, 20);
            good.pump(s.origin + t);
        }
        ASSERT_EQ(good.peer.state, RudpConnectionState::connected);
        RawPeer attacker = raw_connected(s, 0xBAD, 300);
        ASSERT_EQ(s.server.peer_count(), 2u);
        std::vector<RawUdpClient> strangers;
        Hostile h{s, attacker, strangers};
        c.act(h);
        s.read(400, 200);
        while (wait_readable(s.server.socket, 20)) {
            s.server.service_self(s.origin + 400);
        }
        s.service(400);

        const bool attacker_present = s.server.find_peer(attacker.id) != nullptr;
        EXPECT_EQ(attacker_present, c.attacker == Outcome::kept);
        if (c.drop) {
            EXPECT_GE(s.server.drops(*c.drop), 1u);
        }
        for (auto& stranger : strangers) {
            EXPECT_TRUE(stranger.drain().empty());  // nothing is answered to a refused stranger
        }
        EXPECT_EQ(s.server.peer_count(), attacker_present ? 2u : 1u);

        // The well-behaved client is still served both ways.
        const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
        ASSERT_TRUE(good.peer.send(hello, {0, RudpDelivery::reliable}));
        good.peer.flush(false, s.origin + 500);
        s.delivered.clear();
        for (uint32_t t = 500; t < 700 && s.delivered.empty(); ++t) {
            s.read(t, 20);
            s.service(t);
        }
        ASSERT_EQ(s.delivered.size(), 1u);
        EXPECT_TRUE(std::equal(hello.begin(), hello.end(), s.delivered[0].payload().begin(),
                               s.delivered[0].payload().end()));
    }
}

// Guards against a datagram from the STUN server's address being taken for transport data, and
// against it ending the reading: what waits behind it is still read in the same call.
TEST(RudpServerLoopback, StunAddressDatagramsAreNotTransportData) {
    ServerHarness s(server_options());
    RawUdpClient stun = s.raw_client();
    s.server.stun_server = RudpEndpoint::parse("127.0.0.1", stun.socket().local_port());
    int reported = 0;
    s.server.on_stun_endpoint = [&](RudpEndpoint&&) { ++reported; };
    RudpDatagramHeader h;
    stun.send(encode_datagram(h, std::vector{connect_command(1)}));
    RawUdpClient client = s.raw_client();
    client.send(encode_datagram(h, std::vector{connect_command(1)}));
    ASSERT_TRUE(wait_readable(s.server.socket, 500));
    for (int i = 0; i < 50 && s.server.peer_count() == 0; ++i) {
        s.read(10, 10);
    }
    EXPECT_EQ(reported, 0);
    EXPECT_EQ(s.server.drops(RudpServerDrop::stun_unmatched), 1u);
    EXPECT_EQ(s.server.peer_count(), 1u);
    EXPECT_TRUE(stun.drain().empty());
}

// Guards against the reading stopping early (after an empty datagram, or one longer than a
// datagram may be) and against it not stopping: each call reads at most its bound.
TEST(RudpServerLoopback, ReadingIsBoundedAndGoesPastEmptyDatagrams) {
    ServerHarness s(server_options());
    s.server.limits.max_datagrams_per_call = 3;
    RawUdpClient client = s.raw_client();
    client.send(std::vector<uint8_t>{});
    client.send(std::vector<uint8_t>(1300, 0));
    RudpDatagramHeader h;
    client.send(encode_datagram(h, std::vector{command(RudpCommandType::Ping, 255, 1, 1)}));
    client.send(std::vector<uint8_t>{1, 2, 3});
    client.send(encode_datagram(h, std::vector{connect_command(1)}));
    ASSERT_TRUE(wait_readable(s.server.socket, 500));
    s.server.service_self(s.origin + 1);
    EXPECT_EQ(s.server.drops(RudpServerDrop::undecodable), 1u);
    EXPECT_EQ(s.server.drops(RudpServerDrop::truncated), 1u);
    EXPECT_EQ(s.server.drops(RudpServerDrop::unknown_sender), 1u);
    EXPECT_EQ(s.server.peer_count(), 0u);
    s.server.service_self(s.origin + 2);
    EXPECT_EQ(s.server.drops(RudpServerDrop::undecodable), 2u);
    EXPECT_EQ(s.server.peer_count(), 1u);
}

// Guards against anything lost, repeated, reordered or altered end to end through the real
// socket, with the server servicing under a tight budget: a few thousand payloads of random
// sizes up to several fragments, reliable and reliable-unsequenced, on two channels.
TEST(RudpServerLoopback, SoakBothWays) {
    RudpOptions options = server_options();
    options.max_commands_per_second = 100000;
    ServerHarness s(options);
    LoopbackClient client(options);
    ASSERT_TRUE(client.connect(s.port, s.origin));

    std::mt19937 rng(2024);
    std::vector<std::vector<uint8_t>> to_server[2];
    std::vector<std::vector<uint8_t>> to_client;
    std::vector<std::vector<uint8_t>> unsequenced_to_server;
    auto random_payload = [&] {
        std::vector<uint8_t> p(std::uniform_int_distribution<size_t>(1, 4000)(rng));
        for (auto& b : p) {
            b = static_cast<uint8_t>(rng());
        }
        return p;
    };
    constexpr size_t k_payloads = 2000;
    size_t queued = 0;
    uint32_t t = 1;
    for (; t < 60000; ++t) {
        if (!s.connected.empty() && client.peer.state == RudpConnectionState::connected &&
            queued < k_payloads) {
            for (int k = 0; k < 8 && queued < k_payloads; ++k, ++queued) {
                auto p = random_payload();
                switch (queued % 4) {
                    case 0:
                    case 1:
                        ASSERT_TRUE(
                            client.peer.send(p, {static_cast<uint8_t>(queued % 2), RudpDelivery::reliable}));
                        to_server[queued % 2].push_back(std::move(p));
                        break;
                    case 2:
                        ASSERT_TRUE(client.peer.send(p, {0, RudpDelivery::reliable_unsequenced}));
                        unsequenced_to_server.push_back(std::move(p));
                        break;
                    default:
                        ASSERT_TRUE(s.connected[0]->send(p, {1, RudpDelivery::reliable}));
                        to_client.push_back(std::move(p));
                        break;
                }
            }
        }
        client.pump(s.origin + t);
        s.read(t, 0);
        uint32_t budget_us = 200;
        s.server.service_peers(budget_us, s.origin + t);
        if (queued == k_payloads && s.delivered.size() == k_payloads - to_client.size() &&
            client.received.size() == to_client.size()) {
            break;
        }
    }
    std::vector<std::vector<uint8_t>> got[2];
    std::vector<std::vector<uint8_t>> got_unsequenced;
    for (const auto& c : s.delivered) {
        std::vector<uint8_t> bytes(c.payload().begin(), c.payload().end());
        if (c.header.type == RudpCommandType::ReliableUnsequenced) {
            got_unsequenced.push_back(std::move(bytes));
        } else {
            got[c.header.channel_id].push_back(std::move(bytes));
        }
    }
    EXPECT_EQ(got[0], to_server[0]);
    EXPECT_EQ(got[1], to_server[1]);
    // Unordered delivery, but each exactly once and intact.
    std::sort(got_unsequenced.begin(), got_unsequenced.end());
    std::sort(unsequenced_to_server.begin(), unsequenced_to_server.end());
    EXPECT_EQ(got_unsequenced, unsequenced_to_server);
    std::vector<std::vector<uint8_t>> got_client;
    for (const auto& c : client.received) {
        got_client.emplace_back(c.payload().begin(), c.payload().end());
    }
    EXPECT_EQ(got_client, to_client);
    EXPECT_EQ(s.connected[0]->state, RudpConnectionState::connected);
}

}  // namespace
}  // namespace tavix::rudp
