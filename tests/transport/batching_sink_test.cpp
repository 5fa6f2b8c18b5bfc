// Batched sends: each peer learns the outcome of its own datagrams when the batch leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/capture_sink.hpp"
#include "transport/batching_sink.hpp"
#include "transport/rudp_peer.hpp"

namespace tavix::rudp {
namespace {

using tavix::test::CaptureSink;

// Fails the attempts whose numbers (from 0) are listed.
struct FailingSink : CaptureSink {
    std::vector<uint64_t> fail_attempts;
    bool send_buffers(std::span<const std::span<const uint8_t>> pieces, const RudpEndpoint& to) override {
        const uint64_t attempt = attempts;
        if (std::find(fail_attempts.begin(), fail_attempts.end(), attempt) != fail_attempts.end()) {
            ++attempts;
            return false;
        }
        return CaptureSink::send_buffers(pieces, to);
    }
};

constexpr uint32_t k_origin = 1'000'000;

struct BatchFixture {
    FailingSink target;
    BatchingSink batch{target};
    std::vector<std::unique_ptr<RudpPeer>> peers;

    explicit BatchFixture(int count) {
        for (int i = 0; i < count; ++i) {
            RudpOptions o;
            o.time_base = k_origin;
            auto peer = std::make_unique<RudpPeer>(o);
            peer->accept(batch, RudpEndpoint::parse("10.0.0.1", static_cast<uint16_t>(4000 + i)),
                         static_cast<uint16_t>(i + 1), 77, k_origin);
            RudpCommandHeader verify;
            verify.type = RudpCommandType::VerifyConnect;
            verify.channel_id = 255;
            verify.flags = 1;
            verify.reliable_seq = 1;
            std::vector<RudpCommand> commands{make_ack(verify, 0)};
            RudpDatagramHeader h;
            h.challenge = 77;
            peer->process_datagram(h, commands, 40, k_origin + 1);
            EXPECT_EQ(peer->state, RudpConnectionState::connected);
            peers.push_back(std::move(peer));
        }
        batch.flush();
        target.sent.clear();
    }

    std::vector<uint16_t> ports_sent_to() const {
        std::vector<uint16_t> out;
        for (const auto& s : target.sent) {
            out.push_back(s.to.port());
        }
        return out;
    }
};

std::vector<uint32_t> reliable_seqs(const std::vector<RudpCommand>& commands) {
    std::vector<uint32_t> out;
    for (const auto& c : commands) {
        if (c.header.type == RudpCommandType::Reliable) {
            out.push_back(c.header.reliable_seq);
        }
    }
    return out;
}

// Guards against a failed datagram in a batch losing its peer's commands, being blamed on another
// peer, or holding up the datagrams after it.
TEST(BatchingSink, FailedDatagramStaysWithItsPeerAndTheOthersLeave) {
    BatchFixture f(3);
    const std::vector<uint8_t> payload(100, 7);
    for (auto& peer : f.peers) {
        ASSERT_TRUE(peer->send(payload, {0, RudpDelivery::reliable}));
        peer->flush(false, k_origin + 10);
        EXPECT_EQ(peer->pending_datagrams, 1u);
    }
    EXPECT_TRUE(f.target.sent.empty()) << "nothing leaves before the batch";
    const uint64_t bytes_before = f.peers[0]->bytes_out;
    f.target.fail_attempts = {f.target.attempts + 1};  // the second peer's datagram
    f.batch.flush();

    EXPECT_EQ(f.ports_sent_to(), (std::vector<uint16_t>{4000, 4002}));
    RudpPeer& failed = *f.peers[1];
    EXPECT_EQ(reliable_seqs(failed.retry_list), std::vector<uint32_t>{1});
    EXPECT_EQ(failed.send_failures, 1u);
    EXPECT_GT(f.peers[0]->bytes_out, bytes_before);
    for (auto& peer : f.peers) {
        EXPECT_EQ(peer->pending_datagrams, 0u);
    }
    EXPECT_TRUE(f.peers[0]->retry_list.empty());
    EXPECT_TRUE(f.peers[2]->retry_list.empty());

    // The retry leaves with the peer's next flush, light or full, as after a failed single send.
    f.target.sent.clear();
    failed.flush(true, k_origin + 20);
    f.batch.flush();
    ASSERT_EQ(f.target.sent.size(), 1u);
    EXPECT_EQ(reliable_seqs(decode_datagram(f.target.sent[0].bytes).commands), std::vector<uint32_t>{1});
    EXPECT_TRUE(failed.retry_list.empty());
    EXPECT_EQ(failed.send_failures, 0u);
}

// A peer whose first datagram of a batch fails gets its later ones back unsent (its flush would
// have stopped there), counted as one failure; the other peers' datagrams still leave.
TEST(BatchingSink, LaterDatagramsOfAFailedPeerComeBackWithIt) {
    BatchFixture f(2);
    const std::vector<uint8_t> large(1000, 3);
    RudpPeer& a = *f.peers[0];
    RudpPeer& b = *f.peers[1];
    ASSERT_TRUE(a.send(large, {0, RudpDelivery::reliable}));
    ASSERT_TRUE(a.send(large, {0, RudpDelivery::reliable}));
    ASSERT_TRUE(a.send(large, {0, RudpDelivery::unreliable}));
    a.flush(false, k_origin + 10);
    ASSERT_TRUE(b.send(large, {0, RudpDelivery::reliable}));
    b.flush(false, k_origin + 10);
    EXPECT_EQ(a.pending_datagrams, 3u);
    f.target.fail_attempts = {f.target.attempts};  // a's first
    f.batch.flush();

    EXPECT_EQ(f.ports_sent_to(), std::vector<uint16_t>{4001});
    EXPECT_EQ(reliable_seqs(a.retry_list), (std::vector<uint32_t>{1, 2}));  // the unreliable one is lost
    EXPECT_EQ(a.send_failures, 1u);
    EXPECT_EQ(a.pending_datagrams, 0u);
    EXPECT_TRUE(b.retry_list.empty());
}

// A peer that goes while its datagrams wait: they are still sent, and nobody is told.
TEST(BatchingSink, ForgottenPeerDatagramsStillLeave) {
    BatchFixture f(2);
    const std::vector<uint8_t> payload(50, 1);
    f.peers[0]->send(payload, {0, RudpDelivery::reliable});
    f.peers[0]->flush(false, k_origin + 10);
    f.peers[0].reset();
    f.target.fail_attempts = {};
    f.batch.flush();
    EXPECT_EQ(f.ports_sent_to(), std::vector<uint16_t>{4000});
    EXPECT_FALSE(f.batch.pending());
}

}  // namespace
}  // namespace tavix::rudp
