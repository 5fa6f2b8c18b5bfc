#pragma once

// Shared helpers of the BinaryV18 tests: building Values tersely and running one value or frame
// through the codec while recording how many bytes the decoder took.

#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "serialization/binary_v18.hpp"

#include "support/hex_bytes.hpp"

namespace tavix::test::v18 {

using ser::BinaryV18;
using ser::ByteReader;
using ser::Dictionary;
using ser::Hashtable;
using ser::Value;
using Bytes = std::vector<unsigned char>;

inline Value byte_v(unsigned v) {
    return Value(static_cast<unsigned char>(v));
}
inline Value short_v(int v) {
    return Value(static_cast<short>(v));
}
inline Value long_v(long long v) {
    return Value(v);
}
inline Value str_v(std::string s) {
    return Value(std::move(s));
}

inline Value hashtable_v(std::initializer_list<std::pair<Value, Value>> entries) {
    auto table = std::make_shared<Hashtable>();
    for (const auto& [k, v] : entries)
        (*table)[k] = v;
    return Value(std::move(table));
}

inline Value generic(const char* header_hex, std::vector<std::pair<Value, Value>> pairs) {
    return Value(ser::GenericDictionary{from_hex(header_hex), std::move(pairs)});
}

inline Dictionary dict(std::initializer_list<std::pair<unsigned char, Value>> entries) {
    Dictionary d;
    for (const auto& [k, v] : entries)
        d[k] = v;
    return d;
}

inline ser::Result<Bytes> encode_value(const Value& value, int depth = 0) {
    BinaryV18 codec;
    Bytes out;
    auto r = codec.serialize_value(out, value, depth);
    if (!r)
        return tl::unexpected(r.error());
    return out;
}

struct Decoded {
    ser::Result<Value> value;
    size_t consumed = 0;
};

inline Decoded decode_value(const Bytes& bytes, int depth = 0) {
    BinaryV18 codec;
    ByteReader reader(bytes);
    auto value = codec.deserialize_value(reader, depth);
    return Decoded{std::move(value), reader.position()};
}

// One golden vector of the value form: the Value and its bytes written out by hand.
struct Golden {
    const char* name;
    Value value;
    const char* hex;
};

// Parameter names are enough in test output; the Values themselves print as raw bytes.
inline void PrintTo(const Golden& g, std::ostream* os) {
    *os << g.name;
}

// Encodes to exactly the golden bytes, and those bytes decode to an equal Value of the same
// alternative, taking every byte: guards against wrong codes, forms, byte order and a decoder that
// reads the right value from the wrong number of bytes.
inline void expect_round_trip(const Golden& g) {
    const Bytes expected = from_hex(g.hex);
    auto encoded = encode_value(g.value);
    ASSERT_TRUE(encoded) << encoded.error().message;
    EXPECT_EQ(to_hex(*encoded), to_hex(expected));
    Decoded decoded = decode_value(expected);
    ASSERT_TRUE(decoded.value) << decoded.value.error().message;
    EXPECT_TRUE(*decoded.value == g.value);
    EXPECT_EQ(decoded.value->index(), g.value.index());
    EXPECT_EQ(decoded.consumed, expected.size());
}

// For forms the reader accepts that the writer never produces.
inline void expect_decodes_to(const Golden& g) {
    const Bytes input = from_hex(g.hex);
    Decoded decoded = decode_value(input);
    ASSERT_TRUE(decoded.value) << decoded.value.error().message;
    EXPECT_TRUE(*decoded.value == g.value);
    EXPECT_EQ(decoded.consumed, input.size());
}

}  // namespace tavix::test::v18
