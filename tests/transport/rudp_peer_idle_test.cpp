// The idle short cut of a peer's service: a connection with nothing to do is serviced without the
// delivery walk and the flush, and must end up exactly where the full service would leave it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture_sink.hpp"
#include "transport/rudp_peer.hpp"

namespace tavix::rudp {
namespace {

using tavix::test::CaptureSink;
using S = RudpConnectionState;

constexpr uint32_t k_origin = 200000;
constexpr uint32_t at(uint32_t peer_ms) {
    return k_origin + peer_ms;
}

RudpOptions idle_options() {
    RudpOptions o;
    o.time_base = k_origin;
    o.channel_count = 2;
    o.ping_interval = 1000;
    return o;
}

RudpCommandHeader verify_connect() {
    RudpCommandHeader verify;
    verify.type = RudpCommandType::VerifyConnect;
    verify.channel_id = 255;
    verify.flags = 1;
    verify.reliable_seq = 1;
    return verify;
}

// A server-side peer, connected at peer time 10 with nothing outstanding.
struct IdleFixture {
    explicit IdleFixture(RudpOptions options = idle_options()) : peer(options) {
        peer.on_state_change = [this](S s) { states.push_back(s); };
        peer.on_command = [this](RudpCommand&& c) { delivered.push_back(std::move(c)); };
        peer.accept(sink, RudpEndpoint::parse("10.0.0.5", 4000), 9, 0x01020304u, at(0));
        feed({make_ack(verify_connect(), 0)}, 10);
        peer.flush(false, at(10));
        sink.sent.clear();
        states.clear();
    }

    void feed(std::vector<RudpCommand> commands, uint32_t peer_ms) {
        RudpDatagramHeader h;
        h.challenge = 0x01020304u;
        h.sent_time = 7000 + peer_ms;
        h.command_count = static_cast<uint8_t>(commands.size());
        peer.process_datagram(h, commands, 64, at(peer_ms));
    }

    // Peer times at which a service sent something, over [from, to).
    std::vector<uint32_t> service_send_times(uint32_t from, uint32_t to) {
        std::vector<uint32_t> out;
        for (uint32_t t = from; t < to; ++t) {
            const size_t before = sink.sent.size();
            peer.service(at(t));
            if (sink.sent.size() != before) {
                out.push_back(t);
            }
        }
        return out;
    }

    CaptureSink sink;
    RudpPeer peer;
    std::vector<S> states;
    std::vector<RudpCommand> delivered;
};

RudpCommand reliable_data(uint32_t seq) {
    RudpCommandHeader h;
    h.type = RudpCommandType::Reliable;
    h.channel_id = 0;
    h.flags = command_flag_reliable;
    h.reliable_seq = seq;
    const std::vector<uint8_t> payload{1, 2, 3};
    return RudpCommand(h, payload);
}

// Guards against the short cut skipping the clock: an idle service still moves the peer clock
// and the flush time, and clears the received-bytes count, as the full service does.
TEST(RudpPeerIdle, IdleServiceLeavesTheFullServiceState) {
    IdleFixture f;
    f.peer.footprint = 77;
    EXPECT_TRUE(f.peer.service_if_idle(at(500)));
    EXPECT_EQ(f.peer.now, 500u);
    EXPECT_EQ(f.peer.last_flush, 500u);
    EXPECT_EQ(f.peer.footprint, 0u);
    EXPECT_TRUE(f.sink.sent.empty());
    EXPECT_TRUE(f.states.empty());
}

// Guards against an idle peer never pinging: the Ping leaves at the first service after the
// interval, as with the full flush, and the short cut declines that service.
TEST(RudpPeerIdle, IdlePeerStillPingsOnTime) {
    IdleFixture f;  // last ACK at 10, interval 1000
    EXPECT_TRUE(f.peer.service_if_idle(at(1010)));
    EXPECT_FALSE(f.peer.service_if_idle(at(1011)));
    EXPECT_EQ(f.peer.now, 1010u);  // declining changes nothing
    EXPECT_EQ(f.service_send_times(1011, 1013), std::vector<uint32_t>{1011});
    auto d = f.sink.take_decoded();
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].commands.size(), 1u);
    EXPECT_EQ(d[0].commands[0].header.type, RudpCommandType::Ping);
}

// Guards against a due retransmission waiting for other traffic: services between the checks
// are idle, and the resends leave at the same times as under plain full flushes.
TEST(RudpPeerIdle, DueRetransmissionIsStillServiced) {
    IdleFixture serviced;
    IdleFixture flushed;
    const std::vector<uint8_t> payload{9};
    for (IdleFixture* f : {&serviced, &flushed}) {
        ASSERT_TRUE(f->peer.send(payload, {0, RudpDelivery::reliable}));
        f->peer.flush(false, at(20));
        f->sink.sent.clear();
    }
    EXPECT_TRUE(serviced.peer.service_if_idle(at(45)));  // resend check not yet due (timeout 30 ms)
    std::vector<uint32_t> flush_times;
    for (uint32_t t = 21; t < 2000; ++t) {
        const size_t before = flushed.sink.sent.size();
        flushed.peer.flush(false, at(t));
        if (flushed.sink.sent.size() != before) {
            flush_times.push_back(t);
        }
    }
    const auto service_times = serviced.service_send_times(21, 2000);
    ASSERT_FALSE(flush_times.empty());
    EXPECT_EQ(service_times, flush_times);
}

// Guards against ACKs or received data being held back by the short cut.
TEST(RudpPeerIdle, AcksAndDeliveriesStillLeave) {
    IdleFixture f;
    f.feed({reliable_data(1)}, 30);
    EXPECT_FALSE(f.peer.service_if_idle(at(31)));
    EXPECT_TRUE(f.delivered.empty());
    EXPECT_EQ(f.service_send_times(31, 32), std::vector<uint32_t>{31});
    ASSERT_EQ(f.delivered.size(), 1u);
    auto d = f.sink.take_decoded();
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].commands.size(), 1u);
    EXPECT_EQ(d[0].commands[0].header.type, RudpCommandType::Ack);
    EXPECT_EQ(d[0].commands[0].header.acked_seq, 1u);
    EXPECT_TRUE(f.peer.service_if_idle(at(32)));
}

// Guards against queued sends waiting for an ACK or a ping to carry them.
TEST(RudpPeerIdle, QueuedCommandsStillLeave) {
    IdleFixture f;
    const std::vector<uint8_t> payload{4, 5};
    ASSERT_TRUE(f.peer.send(payload, {1, RudpDelivery::unreliable}));
    EXPECT_FALSE(f.peer.service_if_idle(at(40)));
    EXPECT_EQ(f.service_send_times(40, 41), std::vector<uint32_t>{40});
    ASSERT_TRUE(f.peer.send(payload, {0, RudpDelivery::reliable}));
    EXPECT_EQ(f.service_send_times(41, 42), std::vector<uint32_t>{41});
}

// Guards against the short cut servicing a closed connection or flushing into a closed socket.
TEST(RudpPeerIdle, ClosedConnectionsAreNotIdle) {
    IdleFixture f;
    f.sink.open = false;
    EXPECT_TRUE(f.peer.service_if_idle(at(50)));
    EXPECT_EQ(f.peer.now, 50u);
    EXPECT_EQ(f.peer.last_flush, 10u);  // a flush into a closed socket does not count
    f.peer.disconnect(true);
    EXPECT_FALSE(f.peer.service_if_idle(at(60)));
    EXPECT_EQ(f.peer.now, 50u);
}

}  // namespace
}  // namespace tavix::rudp
