// Nesting limits: full typed values, payload levels and nested dictionary descriptors all count
// against one limit, so no input can drive the codec's recursion beyond it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binary_v18_test_util.hpp"

namespace tavix::test::v18 {
namespace {

using ser::Error;
using ser::GenericDictionary;

const Error encode_depth{7, "BinaryV18 encode depth limit exceeded"};
const Error decode_depth{7, "BinaryV18 decode depth limit exceeded"};

TEST(V18Depth, LimitIsAtThirtyTwo) {
    EXPECT_TRUE(encode_value(Value(1), 32));
    auto refused = encode_value(Value(1), 33);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), encode_depth);

    EXPECT_TRUE(decode_value(from_hex("0B 01"), 32).value);
    Decoded too_deep = decode_value(from_hex("0B 01"), 33);
    ASSERT_FALSE(too_deep.value);
    EXPECT_EQ(too_deep.value.error(), decode_depth);
    EXPECT_EQ(too_deep.consumed, 0u);  // refused before anything was read
}

// An object array at the limit may be empty; an element would sit one level too deep.
TEST(V18Depth, ArrayElementsAreOneLevelDeeper) {
    EXPECT_TRUE(encode_value(Value(std::vector<Value>{}), 32));
    auto refused = encode_value(Value(std::vector<Value>{Value()}), 32);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), encode_depth);

    EXPECT_TRUE(decode_value(from_hex("17 00"), 32).value);
    Decoded too_deep = decode_value(from_hex("17 01 08"), 32);
    ASSERT_FALSE(too_deep.value);
    EXPECT_EQ(too_deep.value.error(), decode_depth);
}

Value nested_arrays(int levels) {
    Value v(std::vector<Value>{});
    for (int i = 1; i < levels; ++i)
        v = Value(std::vector<Value>{v});
    return v;
}

// 33 nested arrays (depths 0 to 32) pass; 34 fail, in both directions.
TEST(V18Depth, NestedObjectArrays) {
    auto ok = encode_value(nested_arrays(33));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(decode_value(*ok).value);
    auto refused = encode_value(nested_arrays(34));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), encode_depth);

    std::string hex;
    for (int i = 0; i < 33; ++i)
        hex += "17 01 ";
    hex += "17 00";
    Decoded too_deep = decode_value(from_hex(hex));
    ASSERT_FALSE(too_deep.value);
    EXPECT_EQ(too_deep.value.error(), decode_depth);
}

// A Dictionary holds its Values two levels down, a Hashtable one level down.
TEST(V18Depth, DictionaryAndHashtableSteps) {
    EXPECT_TRUE(encode_value(Value(dict({{1, Value()}})), 30));
    EXPECT_FALSE(encode_value(Value(dict({{1, Value()}})), 31));
    EXPECT_TRUE(encode_value(hashtable_v({{Value(1), Value()}}), 31));
    EXPECT_FALSE(encode_value(hashtable_v({{Value(1), Value()}}), 32));
    EXPECT_TRUE(decode_value(from_hex("14 03 00 01 01 08"), 30).value);
    EXPECT_FALSE(decode_value(from_hex("14 03 00 01 01 08"), 31).value);
    EXPECT_TRUE(decode_value(from_hex("15 01 0B 01 08"), 31).value);
    EXPECT_FALSE(decode_value(from_hex("15 01 0B 01 08"), 32).value);
}

// Parameters of a message are at depth 1, those of a message-valued code one level below the code.
TEST(V18Depth, MessageParameters) {
    Value event(ser::EventMessage{1, dict({{1, Value()}})});
    EXPECT_TRUE(encode_value(event, 31));
    auto refused = encode_value(event, 32);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), encode_depth);
}

// A header of nested dictionary descriptors recursed once per level with no bound: a few bytes per
// level could exhaust the stack. It now fails at the depth limit like any other nesting.
TEST(V18Depth, NestedDescriptorsAreBounded) {
    for (int levels : {33, 100000}) {
        SCOPED_TRACE(levels);
        Bytes wire = {0x14, 0x00};
        for (int i = 0; i < levels; ++i) {
            wire.push_back(0x14);
            wire.push_back(0x00);
        }
        wire.push_back(0x00);
        wire.push_back(0x00);
        Decoded got = decode_value(wire);
        ASSERT_FALSE(got.value);
        EXPECT_EQ(got.value.error(), decode_depth);
    }
    // 32 nested descriptors still form a valid header.
    Bytes wire = {0x14, 0x00};
    for (int i = 0; i < 32; ++i) {
        wire.push_back(0x14);
        wire.push_back(0x00);
    }
    wire.push_back(0x00);
    wire.push_back(0x00);
    Decoded got = decode_value(wire);
    ASSERT_TRUE(got.value) << got.value.error().message;
    EXPECT_EQ(got.consumed, wire.size());
    EXPECT_EQ(got.value->get_if<20>()->header.size(), 2u * 32 + 2);
}

// Array ranks are nesting levels too: a header of endless 40 bytes would otherwise be copied into
// every dictionary read under it.
TEST(V18Depth, ArrayRankIsBounded) {
    Bytes wire = {0x14, 0x00};
    wire.insert(wire.end(), 5000, 0x40);
    wire.push_back(0x43);
    wire.push_back(0x00);
    Decoded got = decode_value(wire);
    ASSERT_FALSE(got.value);
    EXPECT_EQ(got.value.error(), decode_depth);

    std::string header = "00";
    for (int i = 0; i < 31; ++i)
        header += " 40";
    header += " 43";
    Decoded ok = decode_value(from_hex("14 " + header + " 00"));
    ASSERT_TRUE(ok.value) << ok.value.error().message;
    EXPECT_EQ(ok.value->get_if<20>()->header, from_hex(header));
}

// Nested typed dictionary bodies with primitive values never reach a full typed value: the payload
// levels themselves must count, or the body reader recurses as deep as the header lets it.
TEST(V18Depth, PayloadLevelsCount) {
    // Byte keys, each value a dictionary of byte keys ... ending in int values; one entry per level.
    auto build = [](int nested) {
        Bytes wire = {0x14, 0x03};
        for (int i = 0; i < nested; ++i) {
            wire.push_back(0x14);
            wire.push_back(0x03);
        }
        wire.push_back(0x09);
        for (int i = 0; i <= nested; ++i) {
            wire.push_back(0x01);  // one entry
            wire.push_back(0x01);  // its key
        }
        wire.push_back(0x02);  // the innermost int 1
        return wire;
    };
    Decoded shallow = decode_value(build(10));
    ASSERT_TRUE(shallow.value) << shallow.value.error().message;
    Decoded deep = decode_value(build(20));
    ASSERT_FALSE(deep.value);
    EXPECT_EQ(deep.value.error(), decode_depth);

    // The same shape on the way out.
    auto reencoded = encode_value(*shallow.value);
    ASSERT_TRUE(reencoded) << reencoded.error().message;
    EXPECT_EQ(*reencoded, build(10));
    EXPECT_FALSE(encode_value(*shallow.value, 14));
}

TEST(V18Depth, StoredHeaderNestingIsBounded) {
    Bytes header = {0x00};
    for (int i = 0; i < 40; ++i) {
        header.push_back(0x14);
        header.push_back(0x00);
    }
    header.push_back(0x00);
    auto refused = encode_value(Value(GenericDictionary{header, {}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), encode_depth);
}

}  // namespace
}  // namespace tavix::test::v18
