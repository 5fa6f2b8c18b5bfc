#include "transport/rudp_peer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/capture_sink.hpp"
#include "support/hex_bytes.hpp"

namespace tavix::rudp {
namespace {

using tavix::test::CaptureSink;
using tavix::test::from_hex;

// Peer time t is steady time k_origin + t.
constexpr uint32_t k_origin = 100000;
constexpr uint32_t at(uint32_t peer_ms) {
    return k_origin + peer_ms;
}

RudpOptions test_options() {
    RudpOptions o;
    o.time_base = k_origin;
    return o;
}

struct PeerFixture {
    explicit PeerFixture(RudpOptions options = test_options()) : peer(options) {
        peer.on_state_change = [this](RudpConnectionState s) { states.push_back(s); };
        peer.on_log = [this](LogLevel level, std::string_view text) {
            logs.push_back({level, std::string(text)});
        };
    }

    // Server side: accepted at peer time 0 with id 7 and challenge 0xA1B2C3D4.
    void accept() { peer.accept(sink, RudpEndpoint::parse("10.0.0.7", 27015), 7, 0xA1B2C3D4u, at(0)); }

    // Server side, connected: the VerifyConnect acknowledged at peer time 10.
    void connect_server_side() {
        accept();
        acknowledge_all(10);
        sink.sent.clear();
        states.clear();
    }

    // Feeds an ACK for every reliable command captured so far, as the remote side would.
    void acknowledge_all(uint32_t peer_ms) {
        peer.set_clock(at(peer_ms));
        for (const auto& d : sink.decoded()) {
            for (const auto& c : d.commands) {
                if (c.header.flags & command_flag_reliable) {
                    peer.handle_ack(make_ack(c.header, d.header.sent_time).header);
                }
            }
        }
    }

    std::vector<size_t> command_counts() const {
        std::vector<size_t> out;
        for (const auto& d : sink.decoded()) {
            out.push_back(d.commands.size());
        }
        return out;
    }

    // The remote side acknowledging the VerifyConnect (system channel, sequence 1).
    void ack_verify_connect(uint32_t peer_ms) {
        peer.set_clock(at(peer_ms));
        RudpCommandHeader verify;
        verify.type = RudpCommandType::VerifyConnect;
        verify.channel_id = 255;
        verify.flags = 1;
        verify.reliable_seq = 1;
        peer.handle_ack(make_ack(verify, 0).header);
    }

    CaptureSink sink;
    RudpPeer peer;
    std::vector<RudpConnectionState> states;
    std::vector<std::pair<LogLevel, std::string>> logs;
};

using S = RudpConnectionState;

// Guards against a wrong clamp of the mtu (the fragment size and the datagram limit derive from it).
TEST(RudpPeer, MtuAndChannelCountAreClamped) {
    struct Case {
        uint16_t mtu;
        uint16_t expected;
    };
    for (auto c : {Case{0, 64}, Case{64, 64}, Case{65, 65}, Case{1200, 1200}, Case{1500, 1200}}) {
        RudpOptions o = test_options();
        o.mtu = c.mtu;
        EXPECT_EQ(RudpPeer(o).options.mtu, c.expected) << c.mtu;
    }
    // The remote side picks the channel count; it must not pick our memory use.
    RudpOptions o = test_options();
    o.channel_count = 255;
    RudpPeer wide(o);
    EXPECT_EQ(wide.options.channel_count, o.max_channel_count);
    EXPECT_EQ(wide.channels.size(), size_t{o.max_channel_count} + 1);
    EXPECT_EQ(wide.channels.back().id, 255);
    EXPECT_EQ(wide.channel(o.max_channel_count), nullptr);
}

// Guards against all peers sharing one connect id, and against a server side keeping its own id
// instead of the client's challenge.
TEST(RudpPeer, ConnectIdsDifferAndAcceptTakesTheChallenge) {
    RudpPeer a(test_options());
    RudpPeer b(test_options());
    EXPECT_NE(a.connect_id, b.connect_id);
    PeerFixture f;
    f.accept();
    EXPECT_EQ(f.peer.connect_id, 0xA1B2C3D4u);
    EXPECT_TRUE(f.sink.non_blocking);
}

// Guards against the VerifyConnect datagram differing in any byte from the wire layout.
TEST(RudpPeer, AcceptSendsVerifyConnectBytes) {
    PeerFixture f;
    f.accept();
    ASSERT_EQ(f.sink.sent.size(), 1u);
    auto expected = from_hex(
        "0007 00 01 00000000 A1B2C3D4"                                                // datagram header
        "03 FF 01 04 0000002C 00000001"                                               // VerifyConnect, seq 1
        "0007 0000 00000000 00000000 00000000 00000000 00000000 00000000 00000000");  // id, zeros
    EXPECT_EQ(f.sink.sent[0].bytes, expected);
    EXPECT_EQ(f.sink.sent[0].to, RudpEndpoint::parse("10.0.0.7", 27015));
    EXPECT_EQ(f.peer.bytes_out, expected.size());
}

// The state transitions: each row is a start, an event, and what must follow.
TEST(RudpPeer, StateTransitions) {
    enum class Start { fresh, connecting, connected, client_connecting };
    struct Case {
        const char* name;
        Start start;
        void (*event)(PeerFixture&);
        S final_state;
        std::vector<S> callbacks;
        std::vector<RudpCommandType> sent;  // command types of the datagrams sent, in order
        RudpDisconnectReason reason = RudpDisconnectReason::none;
    };
    const std::vector<Case> cases = {
        {"accept",
         Start::fresh,
         [](PeerFixture& f) { f.accept(); },
         S::connecting,
         {S::connecting},
         {RudpCommandType::VerifyConnect}},
        {"client connect",
         Start::fresh,
         [](PeerFixture& f) { f.peer.connect(f.sink, at(0)); },
         S::connecting,
         {S::connecting},
         {RudpCommandType::Connect}},
        {"ack of VerifyConnect",
         Start::connecting,
         [](PeerFixture& f) { f.ack_verify_connect(30); },
         S::connected,
         {S::connected},
         {}},
        {"VerifyConnect received",
         Start::client_connecting,
         [](PeerFixture& f) {
             RudpCommandHeader h;
             h.type = RudpCommandType::VerifyConnect;
             auto payload = make_verify_connect_payload(0x0102);
             f.peer.handle_verify_connect(RudpCommand(h, payload));
             EXPECT_EQ(f.peer.peer_id, 0x0102);
         },
         S::connected,
         {S::connected},
         {}},
        {"graceful disconnect",
         Start::connected,
         [](PeerFixture& f) { f.peer.disconnect(false); },
         S::disconnected,
         {S::disconnecting, S::disconnected},
         {RudpCommandType::Disconnect},
         RudpDisconnectReason::local},
        {"disconnect now",
         Start::connected,
         [](PeerFixture& f) { f.peer.disconnect(true); },
         S::disconnected,
         {S::disconnecting, S::disconnected},
         {},
         RudpDisconnectReason::local},
        {"disconnect while connecting",
         Start::connecting,
         [](PeerFixture& f) { f.peer.disconnect(true); },
         S::disconnected,
         {S::disconnecting, S::disconnected},
         {},
         RudpDisconnectReason::local},
        {"disconnect twice",
         Start::connected,
         [](PeerFixture& f) {
             f.peer.disconnect(false);
             f.peer.disconnect(false);
         },
         S::disconnected,
         {S::disconnecting, S::disconnected},
         {RudpCommandType::Disconnect},
         RudpDisconnectReason::local},
        {"Disconnect received",
         Start::connected,
         [](PeerFixture& f) {
             RudpCommandHeader h;
             h.type = RudpCommandType::Disconnect;
             h.channel_id = 255;
             h.flags = 1;
             h.reliable_seq = 1;
             f.peer.queue_ack(h, 77);
             f.peer.handle_disconnect();
         },
         S::disconnected,
         {S::disconnected},
         {RudpCommandType::Ack},
         RudpDisconnectReason::remote},
        {"gave up",
         Start::connected,
         [](PeerFixture& f) {
             std::vector<uint8_t> p{1};
             f.peer.send(p, {0, RudpDelivery::reliable});
             f.peer.flush(false, at(20));
             f.peer.flush(false, at(20 + 6000));
         },
         S::disconnected,
         {S::stale, S::disconnecting, S::disconnected},
         {RudpCommandType::Reliable},
         RudpDisconnectReason::timeout},
        // Guards against the give-up inside the graceful disconnect's own flush reporting the
        // connection closed twice (the owner would run its disconnect clean-up twice).
        {"graceful disconnect with a command past its limits",
         Start::connected,
         [](PeerFixture& f) {
             std::vector<uint8_t> p{1};
             f.peer.send(p, {0, RudpDelivery::reliable});
             f.peer.flush(false, at(20));
             f.peer.set_clock(at(20 + 6000));
             f.peer.disconnect(false);
         },
         S::disconnected,
         {S::disconnecting, S::disconnected},
         {RudpCommandType::Reliable},
         RudpDisconnectReason::local},
        // Guards against endless recursion when the owner disconnects from the stale
        // notification: its flush finds the same overdue command and must not give up again.
        {"disconnect from the stale notification",
         Start::connected,
         [](PeerFixture& f) {
             f.peer.on_state_change = [&f](RudpConnectionState s) {
                 f.states.push_back(s);
                 if (s == S::stale) {
                     f.peer.disconnect(false);
                 }
             };
             std::vector<uint8_t> p{1};
             f.peer.send(p, {0, RudpDelivery::reliable});
             f.peer.flush(false, at(20));
             f.peer.flush(false, at(20 + 6000));
         },
         S::disconnected,
         {S::stale, S::disconnecting, S::disconnected},
         {RudpCommandType::Reliable},
         RudpDisconnectReason::timeout},
        {"late ack after disconnect",
         Start::connecting,
         [](PeerFixture& f) {
             f.peer.disconnect(true);
             f.ack_verify_connect(40);
         },
         S::disconnected,
         {S::disconnecting, S::disconnected},
         {},
         RudpDisconnectReason::local},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerFixture f;
        if (c.start == Start::connecting) {
            f.accept();
        } else if (c.start == Start::connected) {
            f.connect_server_side();
        } else if (c.start == Start::client_connecting) {
            f.peer.connect(f.sink, at(0));
        }
        f.sink.sent.clear();
        f.states.clear();
        c.event(f);
        EXPECT_EQ(f.peer.state, c.final_state);
        EXPECT_EQ(f.states, c.callbacks);
        std::vector<RudpCommandType> sent;
        for (const auto& d : f.sink.decoded()) {
            for (const auto& cmd : d.commands) {
                sent.push_back(cmd.header.type);
            }
        }
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(f.peer.disconnect_reason, c.reason);
    }
}

// Guards against a graceful close dropping what it sends with the first datagram that is lost,
// and against its Disconnect overtaking an answer still missing at the remote side: the closed
// peer retransmits the answer until acknowledged, then sends the Disconnect and retransmits that,
// takes nothing but ACKs (and a Disconnect) meanwhile, and lets go when all is acknowledged, when
// the remote side closes too, or when the retransmission limits give up, without another state
// callback.
TEST(RudpPeer, GracefulCloseLingersUntilAcknowledged) {
    enum class Then { acknowledged, remote_disconnect, never_answered };
    auto types_of = [](const RudpDatagram& d) {
        std::vector<RudpCommandType> types;
        for (const auto& c : d.commands) {
            types.push_back(c.header.type);
        }
        return types;
    };
    for (const Then then : {Then::acknowledged, Then::remote_disconnect, Then::never_answered}) {
        SCOPED_TRACE(static_cast<int>(then));
        PeerFixture f;
        f.connect_server_side();
        const std::vector<uint8_t> answer{9};
        ASSERT_TRUE(f.peer.send(answer, {0, RudpDelivery::reliable}));
        f.peer.set_clock(at(20));
        f.peer.disconnect(false);
        EXPECT_EQ(f.states, (std::vector<S>{S::disconnecting, S::disconnected}));
        EXPECT_TRUE(f.peer.lingering);
        EXPECT_FALSE(f.peer.finished());
        auto first = f.sink.take_decoded();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(types_of(first[0]), std::vector<RudpCommandType>{RudpCommandType::Reliable});
        // That datagram is lost: the answer is sent again when due, still without the Disconnect.
        uint32_t t = 21;
        for (; t < 3000 && f.sink.sent.empty(); ++t) {
            f.peer.service(at(t));
        }
        auto again = f.sink.take_decoded();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(types_of(again[0]), std::vector<RudpCommandType>{RudpCommandType::Reliable});

        RudpDatagramHeader h;
        h.challenge = f.peer.connect_id;
        h.sent_time = 5;
        // Data from the remote side is neither taken nor acknowledged any more.
        std::vector<RudpCommand> data;
        RudpCommandHeader d;
        d.type = RudpCommandType::Reliable;
        d.flags = command_flag_reliable;
        d.reliable_seq = 1;
        data.emplace_back(d, std::vector<uint8_t>{1});
        f.peer.process_datagram(h, data, 40, at(t));
        EXPECT_TRUE(f.peer.acks.empty());
        EXPECT_EQ(f.peer.channel(0)->held_bytes(), 0u);

        if (then == Then::acknowledged) {
            // The answer's ACK lets the Disconnect go; the Disconnect's ACK ends the lingering.
            std::vector<RudpCommand> acks{make_ack(again[0].commands[0].header, again[0].header.sent_time)};
            f.peer.process_datagram(h, acks, 32, at(t + 5));
            auto bye = f.sink.take_decoded();
            ASSERT_EQ(bye.size(), 1u);
            EXPECT_EQ(types_of(bye[0]), std::vector<RudpCommandType>{RudpCommandType::Disconnect});
            EXPECT_FALSE(f.peer.finished());
            std::vector<RudpCommand> last{make_ack(bye[0].commands[0].header, bye[0].header.sent_time)};
            f.peer.process_datagram(h, last, 32, at(t + 10));
        } else if (then == Then::remote_disconnect) {
            RudpCommandHeader bye;
            bye.type = RudpCommandType::Disconnect;
            bye.channel_id = 255;
            bye.flags = command_flag_reliable;
            bye.reliable_seq = 2;
            std::vector<RudpCommand> close;
            close.emplace_back(bye);
            f.peer.process_datagram(h, close, 24, at(t + 5));
            // Its ACK leaves at once.
            auto sent = f.sink.take_decoded();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(types_of(sent[0]), std::vector<RudpCommandType>{RudpCommandType::Ack});
        } else {
            for (uint32_t u = t; u < t + 20000 && !f.peer.finished(); ++u) {
                f.peer.service(at(u));
            }
            EXPECT_GE(f.sink.sent.size(), 1u);  // sent on until the limits give up
        }
        EXPECT_TRUE(f.peer.finished());
        f.sink.sent.clear();
        for (uint32_t u = t + 20000; u < t + 30000; u += 50) {
            f.peer.service(at(u));
        }
        EXPECT_TRUE(f.sink.sent.empty());
        EXPECT_EQ(f.states, (std::vector<S>{S::disconnecting, S::disconnected}));
        EXPECT_EQ(f.peer.disconnect_reason, RudpDisconnectReason::local);
    }
}

// Guards against the initial guess of the round trip outliving the first measurement: the first
// ACK (of our VerifyConnect on the server side, of our Connect on the client side, or of the first
// command after a handshake that the client's traffic completed) sets the round-trip time, so the
// next command's retransmission timeout follows the link at once.
TEST(RudpPeer, FirstRoundTripReplacesTheGuess) {
    enum class Start { server, client, server_by_traffic };
    for (const Start start : {Start::server, Start::client, Start::server_by_traffic}) {
        SCOPED_TRACE(static_cast<int>(start));
        PeerFixture f;
        RudpCommandHeader sent;
        sent.channel_id = 255;
        sent.flags = 1;
        sent.reliable_seq = 1;
        uint32_t sent_at = 0;
        if (start == Start::client) {
            f.peer.connect(f.sink, at(0));
            sent.type = RudpCommandType::Connect;
        } else {
            f.accept();
            sent.type = RudpCommandType::VerifyConnect;
        }
        if (start == Start::server_by_traffic) {
            RudpDatagramHeader h;
            h.challenge = f.peer.connect_id;
            std::vector<RudpCommand> ping;
            ping.emplace_back(sent);
            ping.back().header.type = RudpCommandType::Ping;
            f.peer.process_datagram(h, ping, 24, at(5));
            ASSERT_EQ(f.peer.state, S::connected);
            EXPECT_EQ(f.peer.rtt, 200);  // nothing measured yet
            const std::vector<uint8_t> p{1};
            f.peer.send(p, {0, RudpDelivery::reliable});
            f.peer.flush(false, at(6));
            sent = f.peer.resend_list.at(0).command.header;
            sent_at = 6;
        }
        f.peer.set_clock(at(sent_at + 12));
        f.peer.handle_ack(make_ack(sent, sent_at).header);
        EXPECT_EQ(f.peer.rtt, 12);
        EXPECT_EQ(f.peer.rtt_var, 5);
        if (start == Start::server) {
            ASSERT_EQ(f.peer.state, S::connected);
            const std::vector<uint8_t> p{1};
            f.peer.send(p, {0, RudpDelivery::reliable});
            f.peer.flush(false, at(13));
            ASSERT_EQ(f.peer.resend_list.size(), 1u);
            EXPECT_EQ(f.peer.resend_list[0].retransmit.rto, 32u);
        }
    }
}

// Guards against a callback destroyed by its own replacement while it still runs (the server
// manager replaces the state callback from inside the connected notification).
TEST(RudpPeer, CallbackMayReplaceItselfWhileRunning) {
    PeerFixture f;
    std::string seen;
    std::string marker(64, 'm');  // heap-allocated, so a use after free shows under ASan
    f.peer.on_state_change = [&f, &seen, marker](RudpConnectionState) {
        f.peer.on_state_change = [](RudpConnectionState) {};
        seen = marker;
    };
    f.accept();
    EXPECT_EQ(seen, std::string(64, 'm'));
}

// Guards against fragmenting one byte too early or too late at the fragment size (mtu - 48).
TEST(RudpPeer, FragmentBoundary) {
    struct Case {
        size_t size;
        std::vector<size_t> pieces;
    };
    for (const auto& c : {Case{1152, {1152}}, Case{1153, {1152, 1}}, Case{2305, {1152, 1152, 1}}}) {
        PeerFixture f;
        f.connect_server_side();
        std::vector<uint8_t> payload(c.size);
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<uint8_t>(i * 7);
        }
        ASSERT_TRUE(f.peer.send(payload, {1, RudpDelivery::reliable}));
        f.peer.flush(false, at(20));
        std::vector<uint8_t> joined;
        std::vector<size_t> pieces;
        uint32_t index = 0;
        for (const auto& sent : f.sink.sent) {
            EXPECT_LE(sent.bytes.size(), 1200u);
        }
        for (const auto& d : f.sink.decoded()) {
            for (const auto& cmd : d.commands) {
                const auto& h = cmd.header;
                EXPECT_EQ(h.channel_id, 1);
                if (c.pieces.size() == 1) {
                    EXPECT_EQ(h.type, RudpCommandType::Reliable);
                } else {
                    EXPECT_EQ(h.type, RudpCommandType::Fragment);
                    EXPECT_EQ(h.flags, 1);
                    EXPECT_EQ(h.reliable_seq, 1 + index);
                    EXPECT_EQ(h.fragment_start_seq, 1u);
                    EXPECT_EQ(h.fragment_count, c.pieces.size());
                    EXPECT_EQ(h.fragment_number, index);
                    EXPECT_EQ(h.fragment_total_length, c.size);
                    EXPECT_EQ(h.fragment_offset, index * 1152);
                }
                ++index;
                pieces.push_back(cmd.payload().size());
                joined.insert(joined.end(), cmd.payload().begin(), cmd.payload().end());
            }
        }
        EXPECT_EQ(pieces, c.pieces) << c.size;
        EXPECT_EQ(joined, payload);
    }
}

// Guards against reliable-unsequenced fragments being numbered on the sequenced counter.
TEST(RudpPeer, UnsequencedFragmentsUseTheirOwnCounter) {
    PeerFixture f;
    f.connect_server_side();
    std::vector<uint8_t> big(2000, 1);
    std::vector<uint8_t> small(3, 2);
    f.peer.send(small, {0, RudpDelivery::reliable});
    f.peer.send(big, {0, RudpDelivery::unsequenced});
    f.peer.flush(false, at(20));
    auto dgs = f.sink.decoded();
    ASSERT_FALSE(dgs.empty());
    std::vector<RudpCommandHeader> hs;
    for (const auto& d : dgs) {
        for (const auto& c : d.commands) {
            hs.push_back(c.header);
        }
    }
    ASSERT_EQ(hs.size(), 3u);
    EXPECT_EQ(hs[1].type, RudpCommandType::ReliableUnsequencedFragment);
    EXPECT_EQ(hs[1].flags, 3);
    EXPECT_EQ(hs[1].reliable_seq, 1u);
    EXPECT_EQ(hs[1].fragment_start_seq, 1u);
    EXPECT_EQ(hs[2].reliable_seq, 2u);
}

// Guards against the payload limit being off by one, and against sends that are refused
// silently where they should log, or log where they should not.
TEST(RudpPeer, SendRefusals) {
    RudpOptions o = test_options();
    o.max_payload = 5000;
    PeerFixture f(o);
    std::vector<uint8_t> payload(5000);
    EXPECT_FALSE(f.peer.send(payload, {0, RudpDelivery::reliable}));  // not connected yet
    f.connect_server_side();
    EXPECT_TRUE(f.peer.send(payload, {0, RudpDelivery::reliable}));
    EXPECT_TRUE(f.logs.empty());
    payload.push_back(0);
    EXPECT_FALSE(f.peer.send(payload, {0, RudpDelivery::reliable}));
    ASSERT_EQ(f.logs.size(), 1u);
    EXPECT_EQ(f.logs[0].first, LogLevel::error);
    EXPECT_EQ(f.logs[0].second, "Payload size exceeds limit");
    std::vector<uint8_t> one{1};
    EXPECT_FALSE(f.peer.send(one, {255, RudpDelivery::reliable}));
    EXPECT_FALSE(f.peer.send(one, {2, RudpDelivery::reliable}));
    EXPECT_EQ(f.logs.size(), 1u);
}

TEST(RudpPeer, ToDelivery) {
    EXPECT_EQ(to_delivery(0), RudpDelivery::unreliable);
    EXPECT_EQ(to_delivery(1), RudpDelivery::reliable);
    EXPECT_EQ(to_delivery(2), RudpDelivery::unsequenced);
    EXPECT_EQ(to_delivery(3), RudpDelivery::reliable_unsequenced);
    EXPECT_EQ(to_delivery(4), RudpDelivery::unreliable);
    EXPECT_EQ(to_delivery(255), RudpDelivery::unreliable);
}

// Guards against unreliable commands carrying the wrong reliable sequence: they are delivered
// only behind the reliable command they were sent after.
TEST(RudpPeer, UnreliableCarriesLastReliableSequence) {
    PeerFixture f;
    f.connect_server_side();
    std::vector<uint8_t> p{9};
    for (int i = 0; i < 7; ++i) {
        f.peer.send(p, {0, RudpDelivery::reliable});
    }
    f.peer.send(p, {0, RudpDelivery::unreliable});
    f.peer.send(p, {0, RudpDelivery::reliable});
    f.peer.send(p, {0, static_cast<RudpDelivery>(9)});
    f.peer.send(p, {0, RudpDelivery::unsequenced});
    f.peer.send(p, {0, RudpDelivery::unsequenced});
    f.peer.flush(false, at(20));
    std::vector<RudpCommandHeader> unreliable;
    std::vector<uint32_t> groups;
    for (const auto& d : f.sink.decoded()) {
        for (const auto& c : d.commands) {
            if (c.header.type == RudpCommandType::Unreliable) {
                unreliable.push_back(c.header);
            } else if (c.header.type == RudpCommandType::Unsequenced) {
                EXPECT_EQ(c.header.flags, 2);
                EXPECT_EQ(c.header.reliable_seq, 0u);
                groups.push_back(c.header.unsequenced_group);
            }
        }
    }
    ASSERT_EQ(unreliable.size(), 2u);
    EXPECT_EQ(unreliable[0].reliable_seq, 7u);
    EXPECT_EQ(unreliable[0].unreliable_seq, 1u);
    EXPECT_EQ(unreliable[1].reliable_seq, 8u);
    EXPECT_EQ(unreliable[1].unreliable_seq, 2u);
    EXPECT_EQ(groups, (std::vector<uint32_t>{1, 2}));
}

// Datagram packing at the mtu: the counts follow from the command sizes, and a datagram can be
// filled to exactly the mtu.
TEST(RudpPeer, PackingAtTheMtu) {
    {
        SCOPED_TRACE("60 ACKs: 12 + 59 x 20 = 1192 bytes, then one");
        PeerFixture f;
        f.connect_server_side();
        RudpCommandHeader h;
        h.type = RudpCommandType::Reliable;
        h.flags = 1;
        for (uint32_t i = 1; i <= 60; ++i) {
            h.reliable_seq = i;
            f.peer.queue_ack(h, 5);
        }
        f.peer.flush(true, at(20));
        EXPECT_EQ(f.command_counts(), (std::vector<size_t>{59, 1}));
        EXPECT_EQ(f.sink.sent[0].bytes.size(), 1192u);
    }
    struct SendCase {
        const char* name;
        RudpDelivery delivery;
        size_t payload_bytes;
        std::vector<size_t> counts;
        size_t first_datagram_bytes;
    };
    const SendCase sends[] = {
        {"100 empty reliable commands: 99 fill exactly 1200 bytes", RudpDelivery::reliable, 0, {99, 1}, 1200},
        {"100 one-byte unreliable commands of 17 bytes: 69 and 31",
         RudpDelivery::unreliable,
         1,
         {69, 31},
         12 + 69 * 17},
    };
    for (const auto& c : sends) {
        SCOPED_TRACE(c.name);
        PeerFixture f;
        f.connect_server_side();
        std::vector<uint8_t> p(c.payload_bytes, 1);
        for (int i = 0; i < 100; ++i) {
            f.peer.send(p, {0, c.delivery});
        }
        f.peer.flush(false, at(20));
        EXPECT_EQ(f.command_counts(), c.counts);
        EXPECT_EQ(f.sink.sent[0].bytes.size(), c.first_datagram_bytes);
    }
    {
        SCOPED_TRACE("a light flush sends ACKs but leaves the channels alone");
        PeerFixture f;
        f.connect_server_side();
        std::vector<uint8_t> p{1};
        f.peer.send(p, {0, RudpDelivery::reliable});
        f.peer.flush(true, at(20));
        EXPECT_TRUE(f.sink.sent.empty());
        f.peer.flush(false, at(21));
        EXPECT_EQ(f.command_counts(), (std::vector<size_t>{1}));
    }
}

// Guards against CRC datagrams being built with a 12-byte header or a wrong CRC.
TEST(RudpPeer, CrcDatagramsDecode) {
    RudpOptions o = test_options();
    o.use_crc = 1;
    PeerFixture f(o);
    f.accept();
    ASSERT_EQ(f.sink.sent.size(), 1u);
    EXPECT_EQ(f.sink.sent[0].bytes.size(), 16u + 44u);
    auto d = decode_datagram(f.sink.sent[0].bytes);  // checks the CRC
    EXPECT_TRUE(d.header.has_crc);
}

// The retransmission schedule with the default settings and no ACK at all: sends at 0, 221,
// 662, 1543 and 3304 ms (timeouts 220, 440, 880, 1760, 3520, each due one ms after it expires),
// then given up when next due, after the 5000 ms deadline.
TEST(RudpPeer, RetransmissionScheduleAndGiveUp) {
    PeerFixture f;
    f.accept();
    std::vector<uint32_t> send_times{0};
    uint32_t gave_up_at = 0;
    for (uint32_t t = 1; t <= 8000 && gave_up_at == 0; ++t) {
        size_t before = f.sink.sent.size();
        f.peer.flush(false, at(t));
        if (f.sink.sent.size() != before) {
            send_times.push_back(t);
        }
        if (f.peer.state == S::disconnected) {
            gave_up_at = t;
        }
    }
    EXPECT_EQ(send_times, (std::vector<uint32_t>{0, 221, 662, 1543, 3304}));
    EXPECT_EQ(gave_up_at, 6825u);
    EXPECT_EQ(f.states, (std::vector<S>{S::connecting, S::stale, S::disconnecting, S::disconnected}));
    for (const auto& d : f.sink.decoded()) {
        ASSERT_EQ(d.commands.size(), 1u);
        EXPECT_EQ(d.commands[0].header.type, RudpCommandType::VerifyConnect);
        EXPECT_EQ(d.commands[0].header.reliable_seq, 1u);
    }
}

// Guards against the give-up limit counting wrong: max_retransmits 2 allows three sends.
TEST(RudpPeer, RetransmitLimitGivesUp) {
    RudpOptions o = test_options();
    o.max_retransmits = 2;
    o.timeout = 100000;
    PeerFixture f(o);
    f.accept();
    for (uint32_t t = 1; t <= 5000 && f.peer.state != S::disconnected; ++t) {
        f.peer.flush(false, at(t));
    }
    EXPECT_EQ(f.sink.sent.size(), 3u);
    EXPECT_EQ(f.peer.state, S::disconnected);
    // The owner learns why, once: what was given up and after how many sends.
    EXPECT_EQ(f.peer.disconnect_reason, RudpDisconnectReason::retransmit_limit);
    ASSERT_EQ(f.logs.size(), 1u);
    EXPECT_EQ(f.logs[0].first, LogLevel::info);
    EXPECT_EQ(
        f.logs[0].second.rfind("Giving up on reliable command (type 3, channel 255, sequence 1): 3 sends "
                               "in ",
                               0),
        0u)
        << f.logs[0].second;
    EXPECT_NE(f.logs[0].second.find("retransmission limit"), std::string::npos);
}

// Guards against a closed peer touching a sink that is gone (the socket of a server destroyed
// while the peer's owner still holds it): nothing a closed peer is asked to do reaches the sink.
TEST(RudpPeer, ClosedPeerLeavesItsSinkAlone) {
    auto sink = std::make_unique<CaptureSink>();
    RudpPeer peer(test_options());
    peer.accept(*sink, RudpEndpoint::parse("10.0.0.7", 27015), 7, 1, at(0));
    peer.disconnect(true);
    sink.reset();
    peer.flush(false, at(10));
    peer.flush(true, at(20));
    peer.service(at(30));
    const uint8_t bytes[] = {1};
    EXPECT_FALSE(peer.send_raw(bytes));
    EXPECT_FALSE(peer.send(bytes, {0, RudpDelivery::reliable}));
    EXPECT_EQ(peer.state, S::disconnected);
}

// Guards against an acknowledged command being sent again, and a matched ACK updating the RTT
// only for the kind it acknowledges.
TEST(RudpPeer, AckStopsRetransmission) {
    PeerFixture f;
    f.connect_server_side();
    std::vector<uint8_t> p{1};
    f.peer.send(p, {0, RudpDelivery::reliable_unsequenced});
    f.peer.flush(false, at(100));
    auto sent = f.sink.take_decoded();
    ASSERT_EQ(sent.size(), 1u);
    const auto& cmd = sent[0].commands[0].header;
    f.peer.set_clock(at(130));
    // A type-1 ACK with the same sequence and channel must not match a reliable-unsequenced entry.
    RudpCommandHeader wrong = cmd;
    wrong.flags = 1;
    f.peer.handle_ack(make_ack(wrong, 100).header);
    EXPECT_EQ(f.peer.resend_list.size(), 1u);
    EXPECT_EQ(f.peer.rtt_sample, 30);
    f.peer.handle_ack(make_ack(cmd, 100).header);
    EXPECT_TRUE(f.peer.resend_list.empty());
    EXPECT_EQ(f.peer.next_resend_check, 0u);
    const int32_t rtt = f.peer.rtt;
    f.peer.handle_ack(make_ack(cmd, 100).header);  // a second ACK changes only the sample and time
    EXPECT_EQ(f.peer.rtt, rtt);
    EXPECT_EQ(f.peer.last_ack_time, 130u);
    for (uint32_t t = 151; t < 900; t += 7) {
        f.peer.flush(false, at(t));
    }
    EXPECT_TRUE(f.sink.sent.empty());
}

// The round-trip arithmetic, and the bounds that keep echoes forged by the remote side from
// overflowing it or driving a timeout to 0 (a command that is never due never times out).
TEST(RudpPeer, RoundTripArithmeticIsBounded) {
    struct Case {
        int32_t rtt, var, sample;
        int32_t expected_rtt, expected_var;
    };
    for (auto c : {Case{200, 5, 0, 175, 47}, Case{200, 5, 200, 200, 4}, Case{200, 5, -1, 200, 5},
                   Case{k_max_rtt_ms, k_max_rtt_ms, 0x7FFFFFFF, k_max_rtt_ms, k_max_rtt_ms}}) {
        RudpPeer p(test_options());
        p.rtt = c.rtt;
        p.rtt_var = c.var;
        p.update_rtt(c.sample);
        EXPECT_EQ(p.rtt, c.expected_rtt) << c.sample;
        EXPECT_EQ(p.rtt_var, c.expected_var) << c.sample;
    }
    PeerFixture f;
    f.connect_server_side();
    RudpCommandHeader h;
    h.type = RudpCommandType::Reliable;
    h.flags = 1;
    h.channel_id = 0;
    for (uint32_t i = 0; i < 2000; ++i) {
        f.peer.set_clock(at(20 + i));
        h.reliable_seq = i + 1;
        RudpCommand c(h);
        f.peer.schedule_resend({c, {}});
        // An echo from the far past: the largest sample the remote side can make us take.
        f.peer.handle_ack(make_ack(h, f.peer.now - 0x7FFFFFF0u).header);
    }
    EXPECT_GE(f.peer.rtt, 0);
    EXPECT_LE(f.peer.rtt, k_max_rtt_ms);
    f.peer.rtt = 0;
    f.peer.rtt_var = 0;
    h.reliable_seq = 99999;
    f.peer.schedule_resend({RudpCommand(h), {}});
    EXPECT_EQ(f.peer.resend_list.back().retransmit.rto, k_min_rto_ms);
    RudpReliableEntry doubled{RudpCommand(h), {0, 200, 0xF0000000u, 0}};
    f.peer.schedule_resend(doubled);
    EXPECT_EQ(f.peer.resend_list.back().retransmit.rto, k_max_rto_ms);
    EXPECT_EQ(f.peer.resend_list.back().retransmit.send_count, 201);
}

// Ping after the idle interval, and never while a reliable command is still waiting.
TEST(RudpPeer, PingAfterIdleInterval) {
    PeerFixture f;
    f.connect_server_side();  // last ACK at 10
    f.peer.flush(false, at(1010));
    EXPECT_TRUE(f.sink.sent.empty());
    f.peer.flush(false, at(1011));
    auto d = f.sink.take_decoded();
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].commands.size(), 1u);
    EXPECT_EQ(d[0].commands[0].header.type, RudpCommandType::Ping);
    EXPECT_EQ(d[0].commands[0].header.channel_id, 255);
    EXPECT_EQ(d[0].commands[0].header.flags, 1);

    PeerFixture g;
    g.connect_server_side();
    std::vector<uint8_t> p{1};
    g.peer.send(p, {1, RudpDelivery::reliable});
    g.peer.flush(false, at(5000));
    auto e = g.sink.take_decoded();
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(e[0].commands.size(), 1u);
    EXPECT_EQ(e[0].commands[0].header.type, RudpCommandType::Reliable);
}

// A failed send loses nothing tracked: ACKs and reliable commands go out with the next flush,
// and the flush stops at the first failure instead of trying every datagram.
TEST(RudpPeer, FailedSendKeepsTrackedCommands) {
    PeerFixture f;
    f.connect_server_side();
    RudpCommandHeader h;
    h.type = RudpCommandType::Reliable;
    h.flags = 1;
    h.reliable_seq = 3;
    f.peer.queue_ack(h, 5);
    std::vector<uint8_t> p(600, 4);
    for (int i = 0; i < 4; ++i) {
        f.peer.send(p, {0, RudpDelivery::reliable});  // two datagrams' worth
    }
    f.peer.send(p, {0, RudpDelivery::unreliable});
    f.sink.fail_sends = 1;
    const uint64_t attempts = f.sink.attempts;
    f.peer.flush(false, at(20));
    EXPECT_EQ(f.sink.attempts, attempts + 1);
    EXPECT_TRUE(f.sink.sent.empty());
    EXPECT_FALSE(f.peer.retry_list.empty());
    f.peer.flush(false, at(30));
    std::vector<RudpCommandType> types;
    std::vector<uint32_t> reliable_seqs;
    for (const auto& d : f.sink.decoded()) {
        for (const auto& c : d.commands) {
            types.push_back(c.header.type);
            if (c.header.type == RudpCommandType::Reliable) {
                reliable_seqs.push_back(c.header.reliable_seq);
            }
        }
    }
    EXPECT_EQ(types.front(), RudpCommandType::Ack);
    std::sort(reliable_seqs.begin(), reliable_seqs.end());
    reliable_seqs.erase(std::unique(reliable_seqs.begin(), reliable_seqs.end()), reliable_seqs.end());
    EXPECT_EQ(reliable_seqs, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_TRUE(f.peer.retry_list.empty());
    EXPECT_EQ(f.peer.send_failures, 0u);
}

// Guards against a socket that always fails keeping the peer alive (and retrying) forever.
TEST(RudpPeer, PersistentSendFailureDisconnects) {
    RudpOptions o = test_options();
    o.max_send_failures = 5;
    PeerFixture f(o);
    f.connect_server_side();
    f.sink.fail_sends = -1;
    const uint64_t attempts = f.sink.attempts;
    std::vector<uint8_t> p{1};
    f.peer.send(p, {0, RudpDelivery::reliable});
    for (uint32_t t = 0; t < 4; ++t) {
        f.peer.flush(false, at(20 + t));
        EXPECT_EQ(f.peer.state, S::connected);
    }
    f.peer.flush(false, at(30));
    EXPECT_EQ(f.peer.state, S::disconnected);
    EXPECT_EQ(f.sink.attempts, attempts + 5);
    ASSERT_FALSE(f.logs.empty());
    EXPECT_EQ(f.logs.back().first, LogLevel::error);
}

// Guards against a consumed retry being kept when an earlier one could not be added: it would be
// sent again with every datagram and the flush would never end.
TEST(RudpPeer, ConsumedRetriesLeaveTheList) {
    RudpOptions o = test_options();
    o.mtu = 100;
    PeerFixture f(o);
    f.connect_server_side();
    RudpCommandHeader h;
    h.type = RudpCommandType::Reliable;
    h.flags = 1;
    h.reliable_seq = 5;
    std::vector<uint8_t> too_big(200, 1);
    f.peer.retry_list.emplace_back(h, too_big);  // can never fit an mtu of 100
    f.peer.retry_list.push_back(make_ack(h, 1));
    f.peer.flush(true, at(20));
    EXPECT_EQ(f.sink.sent.size(), 1u);
    ASSERT_EQ(f.peer.retry_list.size(), 1u);
    EXPECT_EQ(f.peer.retry_list[0].header.type, RudpCommandType::Reliable);
}

// Guards against a clock move that shifts some stored times but not others: a command must fall
// due at the same steady time whatever origin the peer counts from.
TEST(RudpPeer, RebasedClockKeepsTheSchedule) {
    for (uint32_t shift : {0u, 1000u, 0xFFFFF000u}) {
        SCOPED_TRACE(shift);
        PeerFixture f;
        f.connect_server_side();
        std::vector<uint8_t> p{1};
        f.peer.send(p, {0, RudpDelivery::reliable});
        f.peer.flush(false, at(100));  // rto 220 after the VerifyConnect sample: due after 100 + rto
        const uint32_t rto = f.peer.resend_list.at(0).retransmit.rto;
        f.peer.rebase_clock(k_origin - shift);
        EXPECT_EQ(f.peer.now, 100u + shift);
        f.sink.sent.clear();
        f.peer.flush(false, at(100 + rto));
        EXPECT_TRUE(f.sink.sent.empty());
        f.peer.flush(false, at(100 + rto + 1));
        EXPECT_EQ(f.sink.sent.size(), 1u);
    }
}

// Guards against an idle connection costing what its windows could hold: after traffic in both
// directions, a connected peer holds a few KB at most.
TEST(RudpPeer, IdleConnectedPeerIsSmall) {
    PeerFixture f;
    f.connect_server_side();
    std::vector<uint8_t> p(300, 1);
    for (int i = 0; i < 200; ++i) {
        f.peer.send(p, {static_cast<uint8_t>(i % 2), RudpDelivery::reliable});
    }
    f.peer.flush(false, at(20));
    f.acknowledge_all(40);
    RudpChannel* ch = f.peer.channel(0);
    RudpCommandHeader h;
    h.type = RudpCommandType::Reliable;
    h.flags = 1;
    for (uint32_t s = 300; s >= 1; --s) {  // received out of order, then delivered
        h.reliable_seq = s;
        ch->receive_reliable(RudpCommand(h, p));
    }
    while (ch->take_deliverable(0)) {
    }
    EXPECT_TRUE(f.peer.resend_list.empty());
    const size_t bytes = sizeof(RudpPeer) + f.peer.dynamic_bytes();
    EXPECT_LT(bytes, 4096u);
}

}  // namespace
}  // namespace tavix::rudp
