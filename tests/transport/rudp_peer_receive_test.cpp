// The peer's receive path: what is acknowledged, limits, and delivery to the owner.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/capture_sink.hpp"
#include "transport/rudp_peer.hpp"

namespace tavix::rudp {
namespace {

using tavix::test::CaptureSink;

constexpr uint32_t k_origin = 200000;
constexpr uint32_t k_challenge = 0x11223344;

constexpr uint32_t at(uint32_t peer_ms) {
    return k_origin + peer_ms;
}

RudpOptions receive_options() {
    RudpOptions o;
    o.time_base = k_origin;
    o.channel_count = 2;
    return o;
}

RudpCommand data(RudpCommandType type, uint8_t channel, uint8_t flags, uint32_t seq, size_t payload_bytes = 1,
                 uint8_t fill = 0xAB) {
    RudpCommandHeader h;
    h.type = type;
    h.channel_id = channel;
    h.flags = flags;
    h.reliable_seq = seq;
    return RudpCommand(h, std::vector<uint8_t>(payload_bytes, fill));
}

RudpCommand reliable(uint8_t channel, uint32_t seq, size_t payload_bytes = 1, uint8_t fill = 0xAB) {
    return data(RudpCommandType::Reliable, channel, 1, seq, payload_bytes, fill);
}

RudpCommand reliable_unsequenced(uint8_t channel, uint32_t seq) {
    return data(RudpCommandType::ReliableUnsequenced, channel, 3, seq);
}

RudpCommand unsequenced(uint8_t channel, uint32_t group) {
    RudpCommand c = data(RudpCommandType::Unsequenced, channel, 2, 0);
    c.header.unsequenced_group = group;
    return c;
}

RudpCommand control(RudpCommandType type) {
    RudpCommandHeader h;
    h.type = type;
    h.channel_id = 255;
    h.flags = 1;
    return RudpCommand(h);
}

RudpCommand fragment(uint32_t seq, uint32_t start, uint32_t count, uint32_t number, uint32_t total,
                     uint32_t offset, size_t payload_bytes) {
    RudpCommand c = data(RudpCommandType::Fragment, 0, 1, seq, payload_bytes);
    c.header.fragment_start_seq = start;
    c.header.fragment_count = count;
    c.header.fragment_number = number;
    c.header.fragment_total_length = total;
    c.header.fragment_offset = offset;
    return c;
}

// A server-side peer accepted with challenge k_challenge; `connect()` has the client acknowledge
// the VerifyConnect through the receive path itself.
struct ReceiveFixture {
    explicit ReceiveFixture(RudpOptions options = receive_options()) : peer(options) {
        peer.on_state_change = [this](RudpConnectionState s) { states.push_back(s); };
        peer.on_log = [this](LogLevel, std::string_view text) { logs.emplace_back(text); };
        peer.on_command = [this](RudpCommand&& c) { delivered.push_back(std::move(c)); };
        peer.accept(sink, RudpEndpoint::parse("10.0.0.9", 5000), 3, k_challenge, at(0));
        sink.sent.clear();
    }

    void connect() {
        RudpCommandHeader verify;
        verify.type = RudpCommandType::VerifyConnect;
        verify.channel_id = 255;
        verify.flags = 1;
        verify.reliable_seq = 1;
        feed({make_ack(verify, 0)}, 1);
        ASSERT_EQ(peer.state, RudpConnectionState::connected);
    }

    void feed(std::vector<RudpCommand> commands, uint32_t peer_ms, size_t size = 100,
              uint32_t challenge = k_challenge) {
        RudpDatagramHeader h;
        h.challenge = challenge;
        h.sent_time = 5000 + peer_ms;
        h.command_count = static_cast<uint8_t>(commands.size());
        peer.process_datagram(h, commands, size, at(peer_ms));
    }

    // Sequences acknowledged since the last call (ACKs leave with a light flush).
    std::vector<uint32_t> acked(uint32_t peer_ms) {
        peer.flush(true, at(peer_ms));
        std::vector<uint32_t> out;
        for (const auto& d : sink.take_decoded()) {
            for (const auto& c : d.commands) {
                if (c.header.type == RudpCommandType::Ack ||
                    c.header.type == RudpCommandType::AckUnsequenced) {
                    out.push_back(c.header.acked_seq);
                }
            }
        }
        return out;
    }

    bool logged(const std::string& text) const {
        return std::find(logs.begin(), logs.end(), text) != logs.end();
    }

    CaptureSink sink;
    RudpPeer peer;
    std::vector<RudpConnectionState> states;
    std::vector<std::string> logs;
    std::vector<RudpCommand> delivered;
};

// Guards against acknowledging a command that was not stored: the sender forgets what is
// acknowledged, so such a command would be lost and its channel would stall for good.
TEST(RudpPeerReceive, AcknowledgesOnlyWhatWasStored) {
    struct Case {
        const char* name;
        std::vector<RudpCommand> commands;
        std::vector<uint32_t> expected_acks;
        uint32_t challenge = k_challenge;
    };
    std::vector<Case> cases;
    cases.push_back({"in-window reliable", {reliable(0, 1)}, {1}});
    cases.push_back(
        {"duplicate of a stored command is acknowledged again", {reliable(0, 2), reliable(0, 2)}, {2, 2}});
    cases.push_back({"last sequence of the window", {reliable(0, 512)}, {512}});
    cases.push_back({"beyond the reliable window", {reliable(0, 513)}, {}});
    cases.push_back({"reliable unsequenced at the bound", {reliable_unsequenced(1, 1024)}, {1024}});
    cases.push_back({"reliable unsequenced too far ahead", {reliable_unsequenced(1, 1025)}, {}});
    cases.push_back({"system channel", {control(RudpCommandType::Ping)}, {0}});
    cases.push_back({"channel that does not exist", {reliable(2, 1)}, {}});
    cases.push_back({"fragment number not below the count", {fragment(1, 1, 2, 2, 10, 0, 5)}, {}});
    cases.push_back({"fragment reaching past its total", {fragment(1, 1, 2, 0, 10, 6, 5)}, {}});
    cases.push_back({"fragment inside its message", {fragment(1, 1, 2, 0, 10, 0, 5)}, {1}});
    cases.push_back(
        {"wrong challenge", {reliable(0, 1), control(RudpCommandType::Ping)}, {}, k_challenge + 1});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveFixture f;
        f.connect();
        f.acked(1);
        f.feed(std::move(c.commands), 2, 100, c.challenge);
        EXPECT_EQ(f.acked(3), c.expected_acks);
        EXPECT_EQ(f.peer.state, RudpConnectionState::connected);
        EXPECT_EQ(f.peer.packet_loss_challenge, c.challenge == k_challenge ? 0u : 1u);
    }
}

// Guards against the invalid-channel diagnostic going missing, and the window diagnostic for a
// command that overruns the reliable window.
TEST(RudpPeerReceive, DroppedCommandsAreReported) {
    ReceiveFixture f;
    f.connect();
    f.feed({reliable(2, 1)}, 2);
    EXPECT_TRUE(f.logged("Dropping command from client on invalid channel id"));
    f.feed({reliable(0, 600)}, 2);
    EXPECT_TRUE(f.logged("Receive window `incoming_reliable` is too small! Dropping reliable packet!"));
}

// Commands on a channel that does not exist cost the sender nothing: a flood of them must not
// turn into one warning line each, or logging becomes the bottleneck of the server.
TEST(RudpPeerReceive, InvalidChannelWarningIsRateLimited) {
    ReceiveFixture f;
    f.connect();
    auto warnings = [&] {
        return std::count(f.logs.begin(), f.logs.end(), "Dropping command from client on invalid channel id");
    };
    std::vector<RudpCommand> flood;
    for (uint32_t seq = 1; seq <= 50; ++seq) {
        flood.push_back(reliable(7, seq));
    }
    f.feed(std::move(flood), 2);
    f.feed({reliable(7, 60)}, 500);
    EXPECT_EQ(warnings(), 1);
    f.feed({reliable(7, 61)}, 1002);
    EXPECT_EQ(warnings(), 2);
    EXPECT_EQ(f.peer.state, RudpConnectionState::connected);
}

// Guards against an unbounded ready queue: a client can send unsequenced data far faster than
// the handler takes it. Past the bound nothing is stored, and a refused reliable command is
// accepted when it is resent after the queue drained.
TEST(RudpPeerReceive, ReadyQueueIsBounded) {
    ReceiveFixture f;
    f.connect();
    const uint32_t bound = RudpChannel::max_ready_queue;
    for (uint32_t seq = 1; seq <= bound; seq += 64) {
        std::vector<RudpCommand> batch;
        for (uint32_t s = seq; s < seq + 64 && s <= bound; ++s) {
            batch.push_back(reliable_unsequenced(0, s));
        }
        f.feed(std::move(batch), 2);
    }
    EXPECT_EQ(f.acked(2).size(), bound);
    f.feed({reliable_unsequenced(0, bound + 1), unsequenced(0, 1)}, 2);
    EXPECT_TRUE(f.acked(2).empty());
    EXPECT_EQ(f.peer.channels[0].ready_queue.size(), bound);

    f.peer.service(at(3));
    f.feed({reliable_unsequenced(0, bound + 1)}, 4);
    EXPECT_EQ(f.acked(4), std::vector<uint32_t>{bound + 1});
}

// Guards against data that overtakes the ACK of the VerifyConnect being dropped after it was
// acknowledged, and against a connection given up while its client is plainly connected: a client
// sends data or pings only once it has the VerifyConnect, so these stand for its lost ACK. The
// peer becomes connected, hands the data over and stops retransmitting the VerifyConnect. A
// repeated Connect proves nothing.
TEST(RudpPeerReceive, TrafficOfAConnectedClientCompletesTheHandshake) {
    struct Case {
        const char* name;
        std::vector<RudpCommand> commands;
        bool connected;
        size_t delivered;
    };
    Case cases[] = {
        {"data", {}, true, 2},
        {"ping", {}, true, 0},
        {"Connect again", {}, false, 0},
    };
    cases[0].commands.push_back(reliable(0, 1, 3, 0x5A));
    cases[0].commands.push_back(unsequenced(1, 1));
    cases[1].commands.push_back(control(RudpCommandType::Ping));
    cases[1].commands.back().header.reliable_seq = 1;
    cases[2].commands.push_back(control(RudpCommandType::Connect));
    cases[2].commands.back().header.reliable_seq = 1;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveFixture f;
        f.states.clear();
        f.feed(std::move(c.commands), 1);
        EXPECT_EQ(f.acked(1), std::vector<uint32_t>{1});
        EXPECT_EQ(f.peer.state == RudpConnectionState::connected, c.connected);
        EXPECT_EQ(f.states, c.connected ? std::vector<RudpConnectionState>{RudpConnectionState::connected}
                                        : std::vector<RudpConnectionState>{});
        f.peer.service(at(2));
        ASSERT_EQ(f.delivered.size(), c.delivered);
        if (c.delivered > 0) {
            EXPECT_EQ(f.delivered[0].payload().size(), 3u);
            EXPECT_EQ(f.delivered[0].payload()[0], 0x5A);
            EXPECT_EQ(f.delivered[1].header.type, RudpCommandType::Unsequenced);
        }
        // The VerifyConnect is sent again only while the handshake is open.
        for (uint32_t t = 3; t < 300; ++t) {
            f.peer.service(at(t));
        }
        size_t verifies = 0;
        for (const auto& d : f.sink.decoded()) {
            for (const auto& cmd : d.commands) {
                verifies += cmd.header.type == RudpCommandType::VerifyConnect ? 1 : 0;
            }
        }
        EXPECT_EQ(verifies, c.connected ? 0u : 1u);
    }
}

// Guards against a stranger who knows a client's address getting it disconnected: datagrams with
// a wrong challenge are not counted against the footprint. Genuine ones are, until a service.
TEST(RudpPeerReceive, FootprintCountsOnlyGenuineDatagrams) {
    RudpOptions o = receive_options();
    o.max_payload = 3000;
    ReceiveFixture f(o);
    f.connect();
    for (int i = 0; i < 20; ++i) {
        f.feed({control(RudpCommandType::Ping)}, 2, 1200, k_challenge ^ 1);
    }
    EXPECT_EQ(f.peer.state, RudpConnectionState::connected);
    EXPECT_EQ(f.peer.packet_loss_challenge, 20u);
    EXPECT_EQ(f.peer.bytes_in, 100u + 20 * 1200);

    f.feed({control(RudpCommandType::Ping)}, 2, 1400);
    f.peer.service(at(3));  // a service starts a new interval
    f.feed({control(RudpCommandType::Ping)}, 4, 1400);
    EXPECT_EQ(f.peer.state, RudpConnectionState::connected);
    f.sink.sent.clear();
    f.feed({control(RudpCommandType::Ping)}, 4, 1600);
    EXPECT_EQ(f.peer.state, RudpConnectionState::disconnected);
    EXPECT_TRUE(f.logged("Peer exceeded maximum buffer memory footprint, disconnecting!"));
    EXPECT_TRUE(f.sink.sent.empty());  // a limit disconnects without a word
}

// Guards against an off-by-one in the rate limit and against a sliding window: the count
// restarts at each whole second of the peer clock.
TEST(RudpPeerReceive, CommandRateLimit) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> bursts;  // (peer ms, commands)
        bool disconnected;
    };
    const Case cases[] = {
        {"1500 in one second", {{1000, 1500}}, false},
        {"1501 in one second", {{1000, 1500}, {1999, 1}}, true},
        {"restarts at the whole second", {{1999, 1500}, {2000, 1500}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveFixture f;
        f.connect();
        for (auto [ms, n] : c.bursts) {
            while (n > 0) {
                const uint32_t k = std::min<uint32_t>(n, 99);
                f.feed(std::vector<RudpCommand>(k, control(RudpCommandType::Ping)), ms);
                n -= k;
            }
        }
        EXPECT_EQ(f.peer.state == RudpConnectionState::disconnected, c.disconnected);
        EXPECT_EQ(f.logged("Peer exceeded message rate limit, disconnecting!"), c.disconnected);
    }
}

// Guards against one service handing over everything (a client could monopolise the tick) and
// against the channel order: channel 0 first, the system channel last.
TEST(RudpPeerReceive, ServiceDeliversABoundedNumberInChannelOrder) {
    ReceiveFixture f;
    f.connect();
    std::vector<RudpCommand> batch;
    for (uint32_t s = 1; s <= 10; ++s) {
        batch.push_back(reliable(1, s, 1, 1));
        batch.push_back(reliable(0, s, 1, 0));
    }
    f.feed(std::move(batch), 2);
    f.peer.service(at(3));
    ASSERT_EQ(f.delivered.size(), 16u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(f.delivered[i].header.channel_id, 0);
        EXPECT_EQ(f.delivered[i].header.reliable_seq, i + 1);
    }
    EXPECT_EQ(f.delivered[10].header.channel_id, 1);
    f.peer.service(at(4));
    EXPECT_EQ(f.delivered.size(), 20u);
    EXPECT_EQ(f.delivered.back().header.reliable_seq, 10u);
}

// Guards against commands behind a Disconnect being delivered, against those before it being
// lost (a server's refusal comes with its close), and against the Disconnect's ACK not leaving
// before the peer closes.
TEST(RudpPeerReceive, DisconnectEndsTheDatagram) {
    ReceiveFixture f;
    f.connect();
    f.acked(1);
    f.feed({reliable(0, 1), control(RudpCommandType::Disconnect), reliable(0, 2)}, 2);
    EXPECT_EQ(f.peer.state, RudpConnectionState::disconnected);
    auto sent = f.sink.take_decoded();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].commands.size(), 2u);  // the ACKs of reliable 1 and of the Disconnect
    EXPECT_EQ(sent[0].commands[0].header.acked_seq, 1u);
    EXPECT_EQ(sent[0].commands[1].header.channel_id, 255);
    EXPECT_EQ(f.peer.channels[0].incoming_reliable.count(), 1u);  // reliable 2 never stored
    // What came before the Disconnect is still handed over, once, and nothing more is sent.
    f.peer.service(at(3));
    f.peer.service(at(4));
    ASSERT_EQ(f.delivered.size(), 1u);
    EXPECT_EQ(f.delivered[0].header.reliable_seq, 1u);
    EXPECT_TRUE(f.sink.sent.empty());
}

// Guards against a peer making us hold unbounded memory by filling its windows out of order, and
// against a fragmented message announced beyond the payload limit.
TEST(RudpPeerReceive, MemoryLimitsDisconnect) {
    struct Case {
        const char* name;
        std::vector<RudpCommand> commands;
        const char* log;
    };
    std::vector<Case> cases;
    std::vector<RudpCommand> held;
    for (uint32_t s = 2; s <= 7; ++s) {
        held.push_back(reliable(0, s, 1000));
    }
    cases.push_back({"out-of-order data beyond the held cap", std::move(held),
                     "Peer exceeded maximum held payload, disconnecting!"});
    // Each stored command past the inline size keeps a whole pooled block, however short its
    // payload: counted by payload length, short commands would hold far more memory than the cap
    // allows.
    std::vector<RudpCommand> tiny;
    for (uint32_t s = 2; s <= 7; ++s) {
        tiny.push_back(reliable(0, s, RudpCommand::inline_payload_size + 1));
    }
    cases.push_back({"short commands each holding a block", std::move(tiny),
                     "Peer exceeded maximum held payload, disconnecting!"});
    cases.push_back({"fragmented message above max_payload",
                     {fragment(1, 1, 600, 0, 600000, 0, 1000)},
                     "Incoming fragmented payload exceeds size limit, disconnecting!"});
    cases.push_back({"one short fragment announcing a large message",
                     {fragment(1, 1, 1, 0, 512000, 0, 33)},
                     "Fragment exceeds destination buffer"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RudpOptions o = receive_options();
        o.max_held_bytes = 5000;
        ReceiveFixture f(o);
        f.connect();
        f.feed(std::move(c.commands), 2);
        EXPECT_EQ(f.peer.state, RudpConnectionState::disconnected);
        EXPECT_TRUE(f.logged(c.log));
    }
}

// Guards against the running count of held memory drifting: it must never fall below what the
// windows hold (or the cap would not bite), and steady traffic that is delivered must not leave it
// growing until a well-behaved peer is taken for one over the cap.
TEST(RudpPeerReceive, HeldMemoryCountFollowsTheWindows) {
    RudpOptions o = receive_options();
    o.max_held_bytes = 20000;
    ReceiveFixture f(o);
    f.connect();
    uint32_t seq = 1;
    for (uint32_t round = 0; round < 200; ++round) {
        // Out of order by one: the first of each pair is held until the second arrives.
        f.feed({reliable(0, seq + 1, 100), reliable(0, seq, 100)}, 10 + round);
        f.feed({unsequenced(0, round + 1), fragment(seq + 2, seq + 2, 2, 0, 140, 0, 70)}, 10 + round);
        EXPECT_GE(f.peer.held_memory_count, f.peer.held_memory());
        f.feed({fragment(seq + 3, seq + 2, 2, 1, 140, 70, 70)}, 10 + round);
        seq += 4;
        EXPECT_GE(f.peer.held_memory_count, f.peer.held_memory());
        f.peer.service(at(10 + round));
        EXPECT_EQ(f.peer.held_memory_count, f.peer.held_memory()) << round;
        EXPECT_EQ(f.peer.state, RudpConnectionState::connected) << round;
    }
    EXPECT_EQ(f.delivered.size(), 200u * 4u);
}

// Guards against a fragmented message being lost or joined wrongly on the real receive path:
// pieces out of order and repeated still make one message, delivered before what follows.
TEST(RudpPeerReceive, FragmentsJoinIntoOneMessage) {
    ReceiveFixture f;
    f.connect();
    auto piece = [](uint32_t n, uint8_t fill) {
        RudpCommand c = fragment(1 + n, 1, 3, n, 25, n * 10, n == 2 ? 5 : 10);
        std::fill(c.mutable_payload().begin(), c.mutable_payload().end(), fill);
        return c;
    };
    f.feed({piece(2, 3), piece(0, 1)}, 2);
    f.feed({piece(0, 1), reliable(0, 4, 2, 9), piece(1, 2)}, 3);
    EXPECT_EQ(f.acked(3), (std::vector<uint32_t>{3, 1, 1, 4, 2}));
    f.peer.service(at(4));
    ASSERT_EQ(f.delivered.size(), 2u);
    EXPECT_EQ(f.delivered[0].header.type, RudpCommandType::Reliable);
    EXPECT_EQ(f.delivered[0].header.reliable_seq, 3u);
    std::vector<uint8_t> expected(25, 3);
    std::fill(expected.begin(), expected.begin() + 10, 1);
    std::fill(expected.begin() + 10, expected.begin() + 20, 2);
    EXPECT_EQ(std::vector<uint8_t>(f.delivered[0].payload().begin(), f.delivered[0].payload().end()),
              expected);
    EXPECT_EQ(f.delivered[1].header.reliable_seq, 4u);
}

// Guards against the client-side reader counting the wrong thing: a CRC failure is counted on
// the peer, other malformed datagrams are dropped silently.
TEST(RudpPeerReceive, ClientSideDecodeFailures) {
    ReceiveFixture f;
    std::vector<uint8_t> crc_bad = {0, 1, 0xCC, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0};
    f.peer.receive_datagram(crc_bad, at(1));
    EXPECT_EQ(f.peer.packet_loss_crc, 1u);
    std::vector<uint8_t> short_one = {0, 1, 0, 0};
    f.peer.receive_datagram(short_one, at(1));
    EXPECT_EQ(f.peer.packet_loss_crc, 1u);
    EXPECT_TRUE(f.logs.empty());
}

}  // namespace
}  // namespace tavix::rudp
