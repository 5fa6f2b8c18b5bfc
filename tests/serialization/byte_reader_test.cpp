/*
 * Checks that the reader hands out single bytes and spans in order, and that a failed read reports
 * truncation without moving its cursor. Each test builds a fresh reader over a small local array
 * or no memory, then follows the results with position, remaining or at_end, since the value of
 * one read shows where the last one left the cursor.
 */
#include "serialization/byte_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using tavix::ser::ByteReader;
using tavix::ser::Error;

const Error u8_truncated{5, "read_u8 truncated"};
const Error span_truncated{5, "read_span truncated"};

// Guards against reading past the end and against a failed read moving the cursor.
TEST(ByteReader, TruncationAtPositionTwoOfThree) {
    const unsigned char bytes[] = {0x10, 0x20, 0x30};
    ByteReader reader(bytes, sizeof(bytes));
    ASSERT_EQ(reader.read_u8(), uint8_t{0x10});
    ASSERT_EQ(reader.read_u8(), uint8_t{0x20});
    ASSERT_EQ(reader.position(), 2u);

    // One byte is left, so a request for 2 fails as a whole. Handing out the short remainder would
    // lose the 0x30 read below.
    EXPECT_EQ(reader.read_span(2).error(), span_truncated);
    EXPECT_EQ(reader.position(), 2u);
    EXPECT_EQ(reader.read_u8(), uint8_t{0x30});
    EXPECT_TRUE(reader.at_end());
    EXPECT_EQ(reader.read_u8().error(), u8_truncated);
    EXPECT_EQ(reader.position(), 3u);
}

TEST(ByteReader, SpansViewTheInputAndAdvance) {
    const std::vector<unsigned char> bytes = {1, 2, 3, 4, 5};
    ByteReader reader{std::span<const unsigned char>(bytes)};
    // A zero-length read succeeds and leaves the cursor at 0, which is why the next span starts at
    // bytes.data().
    auto first = reader.read_span(0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    auto middle = reader.read_span(3);
    ASSERT_TRUE(middle);
    // Equal pointers prove that the span is a view, not a copy, so the input must outlive it.
    EXPECT_EQ(middle->data(), bytes.data());
    EXPECT_EQ(std::vector<unsigned char>(middle->begin(), middle->end()),
              (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(reader.remaining(), 2u);
    auto rest = reader.read_span(2);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->data(), bytes.data() + 3);
    EXPECT_TRUE(reader.at_end());
}

// A length taken off the wire may be huge: the check must not overflow into a successful read.
TEST(ByteReader, HugeLengthsAreTruncationNotOverflow) {
    const unsigned char bytes[] = {0xAA, 0xBB};
    for (size_t count :
         {size_t{3}, std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max() - 1}) {
        ByteReader reader(bytes, sizeof(bytes));
        // Moves the cursor to 1, so that adding the largest size_t wraps to 0. A check written as
        // position + count <= size would then accept it.
        ASSERT_TRUE(reader.read_u8());
        EXPECT_EQ(reader.read_span(count).error(), span_truncated) << count;
        EXPECT_EQ(reader.position(), 1u);
    }
}

TEST(ByteReader, EmptyInput) {
    ByteReader reader(nullptr, 0);
    EXPECT_EQ(reader.read_u8().error(), u8_truncated);
    EXPECT_EQ(reader.read_span(1).error(), span_truncated);
    EXPECT_TRUE(reader.read_span(0));
    EXPECT_TRUE(reader.at_end());
}

}  // namespace
