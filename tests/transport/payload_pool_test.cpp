#include "transport/payload_pool.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "transport/rudp_protocol.hpp"

namespace tavix::rudp {
namespace {

TEST(PayloadPool, ReusesLastReturnedBlockAndCapsFreeBlocks) {
    PayloadPool pool;
    auto fresh = pool.take();
    for (uint8_t b : *fresh) {
        ASSERT_EQ(b, 0);  // a new block is zero-filled
    }
    fresh->fill(7);
    auto* raw = fresh.get();
    pool.give_back(std::move(fresh));
    EXPECT_EQ(pool.free_blocks(), 1u);
    EXPECT_EQ(pool.take().get(), raw);  // LIFO: the most recently returned block

    std::vector<std::unique_ptr<PayloadPool::Block>> blocks;
    for (size_t i = 0; i < PayloadPool::max_free_blocks + 5; ++i) {
        blocks.push_back(pool.take());
    }
    for (auto& b : blocks) {
        pool.give_back(std::move(b));
    }
    // A burst must not leave the pool holding more than its cap for ever.
    EXPECT_EQ(pool.free_blocks(), PayloadPool::max_free_blocks);
}

// Pooled payloads must be deep-copied (each copy its own block) and returned on destruction,
// or two commands would share bytes and the pool would leak or double-free.
TEST(RudpCommandPayload, CopyMoveAndReturnToPool) {
    PayloadPool& pool = PayloadPool::instance();
    // Longer than what a command holds in itself, so that it takes a block.
    std::vector<uint8_t> bytes(RudpCommand::inline_payload_size + 8, 7);
    bytes[0] = 1;
    bytes[1] = 2;
    bytes[2] = 3;
    RudpCommandHeader h;
    h.type = RudpCommandType::Reliable;
    const size_t free_before = pool.free_blocks();
    {
        RudpCommand a(h, bytes);
        EXPECT_TRUE(a.has_pooled_payload());
        RudpCommand b = a;
        EXPECT_NE(a.payload().data(), b.payload().data());
        b.mutable_payload()[0] = 9;
        EXPECT_EQ(a.payload()[0], 1);
        RudpCommand c = std::move(a);
        EXPECT_EQ(c.payload()[2], 3);
        c = b;  // assignment reuses c's block
        EXPECT_EQ(c.payload()[0], 9);
        c.set_payload(c.payload().subspan(1));  // source overlaps destination
        EXPECT_EQ(c.payload().size(), bytes.size() - 1);
        EXPECT_EQ(c.payload()[0], 2);
    }
    // Two blocks were live at once: taken from the free list when it had them, new otherwise, and
    // all returned. Earlier tests in the same process may have left blocks in the pool.
    EXPECT_EQ(pool.free_blocks(), std::min(std::max<size_t>(free_before, 2), PayloadPool::max_free_blocks));

    RudpCommand big(h, std::vector<uint8_t>(1201, 5));
    EXPECT_FALSE(big.has_pooled_payload());
    EXPECT_EQ(big.payload_size(), 1201u);
    RudpCommand at_limit(h, std::vector<uint8_t>(1200, 5));
    EXPECT_TRUE(at_limit.has_pooled_payload());
    RudpCommand moved_in(h);
    moved_in.set_payload(std::vector<uint8_t>(40, 1));
    EXPECT_TRUE(moved_in.has_pooled_payload());
}

// A small command waiting for its ACK (a VerifyConnect's 32 bytes) must not keep a 1200-byte block;
// moving between the storage forms must keep the bytes, also when the source lies in the command.
TEST(RudpCommandPayload, SmallPayloadsLiveInTheCommand) {
    RudpCommandHeader h;
    h.type = RudpCommandType::VerifyConnect;
    const auto verify = make_verify_connect_payload(0x1234);
    RudpCommand small(h, verify);
    EXPECT_TRUE(small.has_inline_payload());
    EXPECT_FALSE(small.has_pooled_payload());
    EXPECT_EQ(small.held_memory(), sizeof(RudpCommand));
    EXPECT_EQ(std::vector<uint8_t>(small.payload().begin(), small.payload().end()),
              std::vector<uint8_t>(verify.begin(), verify.end()));

    RudpCommand copy = small;
    copy.mutable_payload()[0] = 0xAA;
    EXPECT_EQ(small.payload()[0], 0x12);
    copy.set_payload(copy.payload().subspan(1, 3));  // source overlaps destination
    ASSERT_EQ(copy.payload_size(), 3u);
    EXPECT_EQ(copy.payload()[0], 0x34);

    std::vector<uint8_t> large(33);
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<uint8_t>(i);
    }
    RudpCommand grows(h, large);
    EXPECT_TRUE(grows.has_pooled_payload());
    grows.set_payload(grows.payload().subspan(30));  // pooled -> inline, from its own block
    EXPECT_TRUE(grows.has_inline_payload());
    EXPECT_EQ(std::vector<uint8_t>(grows.payload().begin(), grows.payload().end()),
              (std::vector<uint8_t>{30, 31, 32}));
}

}  // namespace
}  // namespace tavix::rudp
