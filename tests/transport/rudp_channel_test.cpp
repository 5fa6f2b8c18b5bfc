#include "transport/rudp_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace tavix::rudp {
namespace {

RudpCommand reliable(uint32_t seq, uint8_t tag = 0) {
    RudpCommandHeader h;
    h.type = RudpCommandType::Reliable;
    h.flags = command_flag_reliable;
    h.reliable_seq = seq;
    std::vector<uint8_t> payload{tag};
    return RudpCommand(h, payload);
}

RudpCommand unreliable(uint32_t reliable_seq, uint32_t unreliable_seq) {
    RudpCommandHeader h;
    h.type = RudpCommandType::Unreliable;
    h.reliable_seq = reliable_seq;
    h.unreliable_seq = unreliable_seq;
    return RudpCommand(h);
}

// The pieces of one message of `total` bytes cut at `piece` bytes, as a sender cuts it.
std::vector<RudpCommand> fragments(RudpCommandType type, uint32_t start, uint32_t total, uint32_t piece) {
    std::vector<RudpCommand> out;
    const uint32_t count = (total + piece - 1) / piece;
    for (uint32_t i = 0; i < count; ++i) {
        RudpCommandHeader h;
        h.type = type;
        h.flags = type == RudpCommandType::Fragment ? 1 : 3;
        h.reliable_seq = start + i;
        h.fragment_start_seq = start;
        h.fragment_count = count;
        h.fragment_number = i;
        h.fragment_total_length = total;
        h.fragment_offset = i * piece;
        std::vector<uint8_t> bytes(std::min(piece, total - i * piece));
        for (size_t k = 0; k < bytes.size(); ++k) {
            bytes[k] = static_cast<uint8_t>(i * piece + k);
        }
        out.emplace_back(h, bytes);
    }
    return out;
}

std::vector<uint32_t> drain_reliable_seqs(RudpChannel& ch) {
    std::vector<uint32_t> seqs;
    while (auto c = ch.take_deliverable(0)) {
        seqs.push_back(c->header.reliable_seq);
    }
    return seqs;
}

// Guards against out-of-order reliable data being delivered early or with gaps.
TEST(RudpChannel, ReliableDeliveredStrictlyInOrder) {
    RudpChannel ch(0);
    EXPECT_EQ(ch.receive_reliable(reliable(2)), ChannelReceive::accepted);
    EXPECT_EQ(ch.receive_reliable(reliable(3)), ChannelReceive::accepted);
    EXPECT_FALSE(ch.take_deliverable(0).has_value());
    EXPECT_EQ(ch.receive_reliable(reliable(1)), ChannelReceive::accepted);
    EXPECT_EQ(drain_reliable_seqs(ch), (std::vector<uint32_t>{1, 2, 3}));
    // A duplicate of what was delivered is refused (the receive path still acknowledges it).
    EXPECT_EQ(ch.receive_reliable(reliable(2)), ChannelReceive::refused);
    EXPECT_EQ(ch.receive_reliable(reliable(4)), ChannelReceive::accepted);
    EXPECT_EQ(ch.receive_reliable(reliable(4)), ChannelReceive::refused);
}

// Guards against an off-by-one at the edge of the 512-sequence reliable window.
TEST(RudpChannel, ReliableWindowEdge) {
    RudpChannel ch(0);
    ch.last_reliable_delivered = 10;
    EXPECT_EQ(ch.receive_reliable(reliable(10 + 513)), ChannelReceive::window_full);
    EXPECT_EQ(ch.receive_reliable(reliable(10 + 512)), ChannelReceive::accepted);
}

// Guards against unreliable data overtaking, or lagging behind, the reliable command it follows.
TEST(RudpChannel, UnreliableWaitsForItsReliableCommand) {
    RudpChannel ch(0);
    ch.last_reliable_delivered = 4;
    ch.incoming_reliable.advance(5);
    EXPECT_EQ(ch.receive_unreliable(unreliable(5, 1)), ChannelReceive::accepted);
    EXPECT_FALSE(ch.take_deliverable(0).has_value());
    ch.receive_reliable(reliable(6));
    ch.receive_reliable(reliable(5));
    auto first = ch.take_deliverable(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header.type, RudpCommandType::Reliable);
    EXPECT_EQ(first->header.reliable_seq, 5u);
    auto second = ch.take_deliverable(0);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header.type, RudpCommandType::Unreliable);
    auto third = ch.take_deliverable(0);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->header.reliable_seq, 6u);
}

// Guards against unreliable data older than the reliable stream being delivered late.
TEST(RudpChannel, StaleUnreliableDroppedSilently) {
    RudpChannel ch(0);
    ch.last_reliable_delivered = 4;
    EXPECT_EQ(ch.receive_unreliable(unreliable(3, 1)), ChannelReceive::accepted);
    EXPECT_TRUE(ch.incoming_unreliable.empty());
    EXPECT_FALSE(ch.take_deliverable(0).has_value());
}

// Guards against the backlog bound keeping the old unreliable commands instead of the newest.
TEST(RudpChannel, UnreliableBacklogKeepsNewest) {
    RudpChannel ch(0);
    for (uint32_t u = 1; u <= 5; ++u) {
        ch.receive_unreliable(unreliable(0, u));
    }
    auto c = ch.take_deliverable(2);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->header.unreliable_seq, 4u);
    c = ch.take_deliverable(2);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->header.unreliable_seq, 5u);
    EXPECT_FALSE(ch.take_deliverable(2));
}

// Guards against reassembly depending on arrival order: every order gives the same message,
// delivered once with the last fragment's sequence, and the stream continues after it.
TEST(RudpChannel, ReliableReassemblyInAnyOrder) {
    std::vector<int> order{0, 1, 2};
    do {
        RudpChannel ch(0);
        ch.last_reliable_delivered = 3;
        auto pieces = fragments(RudpCommandType::Fragment, 4, 25, 10);
        ASSERT_EQ(pieces.size(), 3u);
        for (size_t n = 0; n < order.size(); ++n) {
            RudpCommandHeader h = pieces[order[n]].header;
            ASSERT_EQ(ch.receive_reliable(std::move(pieces[order[n]])), ChannelReceive::accepted);
            EXPECT_EQ(ch.reassemble(h), n + 1 < order.size() ? Reassembly::incomplete : Reassembly::complete);
        }
        ch.receive_reliable(reliable(7));
        auto message = ch.take_deliverable(0);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->header.type, RudpCommandType::Reliable);
        EXPECT_EQ(message->header.flags, command_flag_reliable);
        EXPECT_EQ(message->header.reliable_seq, 6u);
        std::vector<uint8_t> expected(25);
        std::iota(expected.begin(), expected.end(), uint8_t{0});
        EXPECT_TRUE(std::ranges::equal(message->payload(), expected));
        auto next = ch.take_deliverable(0);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->header.reliable_seq, 7u);
        EXPECT_TRUE(ch.incoming_reliable.empty());
    } while (std::next_permutation(order.begin(), order.end()));
}

// Guards against a resent fragment that arrives after its message was joined, but before it was
// delivered, being taken for a broken message (which ends the connection).
TEST(RudpChannel, ResentFragmentAfterJoinIsHarmless) {
    RudpChannel ch(0);
    auto pieces = fragments(RudpCommandType::Fragment, 1, 25, 10);
    RudpCommand resent = pieces[1];
    for (auto& piece : pieces) {
        RudpCommandHeader h = piece.header;
        ch.receive_reliable(std::move(piece));
        ch.reassemble(h);
    }
    ch.last_reliable_delivered = 0;
    RudpCommandHeader h = resent.header;
    ASSERT_EQ(ch.receive_reliable(std::move(resent)), ChannelReceive::accepted);
    EXPECT_EQ(ch.reassemble(h), Reassembly::incomplete);
    auto message = ch.take_deliverable(0);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload().size(), 25u);
    EXPECT_TRUE(ch.incoming_reliable.empty());
}

// Guards against fragments that arrive in order being discarded before their message is whole
// (moving the reliable-unsequenced window to the last in-order sequence would do that).
TEST(RudpChannel, ReliableUnsequencedReassemblyKeepsEarlyFragments) {
    RudpChannel ch(1);
    auto pieces = fragments(RudpCommandType::ReliableUnsequencedFragment, 1, 30, 10);
    for (auto& piece : pieces) {
        RudpCommandHeader h = piece.header;
        ASSERT_EQ(ch.receive_reliable_unsequenced(std::move(piece)), ChannelReceive::accepted);
        ch.reassemble(h);
    }
    auto message = ch.take_deliverable(0);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->header.type, RudpCommandType::ReliableUnsequenced);
    EXPECT_EQ(message->header.flags, 3);
    EXPECT_EQ(message->payload().size(), 30u);
    EXPECT_EQ(ch.last_reliable_unsequenced, 3u);
    EXPECT_TRUE(ch.incoming_reliable_unsequenced.empty());
}

// Guards against a far-ahead reliable-unsequenced fragment moving the window past fragments that
// are held (and were acknowledged): it is refused instead, and the held message still completes.
TEST(RudpChannel, ReliableUnsequencedWindowNeverDropsHeldFragments) {
    RudpChannel ch(0);
    auto pieces = fragments(RudpCommandType::ReliableUnsequencedFragment, 1, 30, 10);
    RudpCommandHeader first = pieces[0].header;
    ASSERT_EQ(ch.receive_reliable_unsequenced(std::move(pieces[0])), ChannelReceive::accepted);
    ch.reassemble(first);
    auto far = fragments(RudpCommandType::ReliableUnsequencedFragment, 200, 20, 10);
    EXPECT_EQ(ch.receive_reliable_unsequenced(std::move(far[0])), ChannelReceive::window_full);
    EXPECT_EQ(ch.incoming_reliable_unsequenced.count(), 1u);
    for (size_t i = 1; i < pieces.size(); ++i) {
        RudpCommandHeader h = pieces[i].header;
        ASSERT_EQ(ch.receive_reliable_unsequenced(std::move(pieces[i])), ChannelReceive::accepted);
        ch.reassemble(h);
    }
    auto message = ch.take_deliverable(0);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload().size(), 30u);
}

// Guards against a reliable-unsequenced sequence being delivered twice, or a far-ahead one
// growing the out-of-order set without bound.
TEST(RudpChannel, ReliableUnsequencedAtMostOnce) {
    RudpChannel ch(0);
    auto ru = [](uint32_t seq) {
        RudpCommandHeader h;
        h.type = RudpCommandType::ReliableUnsequenced;
        h.flags = 3;
        h.reliable_seq = seq;
        return RudpCommand(h);
    };
    EXPECT_EQ(ch.receive_reliable_unsequenced(ru(3)), ChannelReceive::accepted);
    EXPECT_EQ(ch.receive_reliable_unsequenced(ru(3)), ChannelReceive::refused);
    EXPECT_EQ(ch.receive_reliable_unsequenced(ru(1)), ChannelReceive::accepted);
    EXPECT_EQ(ch.receive_reliable_unsequenced(ru(2)), ChannelReceive::accepted);
    EXPECT_EQ(ch.last_reliable_unsequenced, 3u);
    EXPECT_TRUE(ch.pending_reliable_unsequenced.empty());
    EXPECT_EQ(ch.receive_reliable_unsequenced(ru(1)), ChannelReceive::refused);
    // Far ahead is not stored, so it must not count as a duplicate (which would be acknowledged).
    EXPECT_EQ(ch.receive_reliable_unsequenced(ru(3 + RudpChannel::max_pending_reliable_unsequenced + 1)),
              ChannelReceive::window_full);
    EXPECT_EQ(ch.ready_queue.size(), 3u);  // delivered as they arrived: 3, 1, 2
    EXPECT_EQ(ch.ready_queue.front().header.reliable_seq, 3u);
}

// Guards against reassembly trusting the announced length: fragments that do not exactly cover
// the total must never produce a message (one 33-byte piece announcing 512000 bytes would make us
// allocate that much), and their slots are freed.
TEST(RudpChannel, InconsistentFragmentsAreAbandoned) {
    struct Case {
        const char* name;
        void (*spoil)(std::vector<RudpCommand>&);
    };
    const Case cases[] = {
        {"announces more than it carries", [](auto& p) { p[0].header.fragment_total_length = 512000; }},
        {"overlapping offsets", [](auto& p) { p[1].header.fragment_offset = 5; }},
        {"gap between pieces", [](auto& p) { p[2].header.fragment_offset = 22; }},
        {"disagreeing totals", [](auto& p) { p[1].header.fragment_total_length = 26; }},
        {"wrong fragment number", [](auto& p) { p[1].header.fragment_number = 2; }},
        {"first piece announces more pieces", [](auto& p) { p[0].header.fragment_count = 4; }},
    };
    for (const auto& c : cases) {
        RudpChannel ch(0);
        auto pieces = fragments(RudpCommandType::Fragment, 1, 25, 10);
        c.spoil(pieces);
        std::vector<RudpCommandHeader> headers;
        for (auto& piece : pieces) {
            headers.push_back(piece.header);
            ch.receive_reliable(std::move(piece));
        }
        EXPECT_EQ(ch.reassemble(headers.back()), Reassembly::inconsistent) << c.name;
        EXPECT_TRUE(ch.incoming_reliable.empty()) << c.name;
        EXPECT_FALSE(ch.take_deliverable(0).has_value()) << c.name;
    }
}

// Guards against a single fragment whose count says 1 but whose payload is short of the total.
TEST(RudpChannel, SingleShortFragmentNeverCompletes) {
    RudpChannel ch(0);
    auto pieces = fragments(RudpCommandType::Fragment, 1, 33, 33);
    pieces[0].header.fragment_total_length = 512000;
    auto h = pieces[0].header;
    ch.receive_reliable(std::move(pieces[0]));
    EXPECT_EQ(ch.reassemble(h), Reassembly::inconsistent);
    EXPECT_EQ(ch.held_bytes(), 0u);
}

}  // namespace
}  // namespace tavix::rudp
