#pragma once

// Shared helpers of the BinaryV18 tests: building Values tersely and running one value or frame
// through the codec while recording how many bytes the decoder took.

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "serialization/binary_v18.hpp"
#include "support/hex_bytes.hpp"

namespace tavix::test::v18 {

using ser::BinaryV18;
using ser::ByteReader;
using ser::Dictionary;
using ser::Hashtable;
using ser::Value;
using Bytes = std::vector<unsigned char>;

inline Value byte_v(unsigned v) { return Value(static_cast<unsigned char>(v)); }
inline Value short_v(int v) { return Value(static_cast<short>(v)); }
inline Value long_v(long long v) { return Value(v); }
inline Value str_v(std::string s) { return Value(std::move(s)); }

inline Value hashtable_v(std::initializer_list<std::pair<Value, Value>> entries) {
    auto table = std::make_shared<Hashtable>();
    for (const auto& [k, v] : entries) (*table)[k] = v;
    return Value(std::move(table));
}

inline Dictionary dict(std::initializer_list<std::pair<unsigned char, Value>> entries) {
    Dictionary d;
    for (const auto& [k, v] : entries) d[k] = v;
    return d;
}

inline ser::Result<Bytes> encode_value(const Value& value, int depth = 0) {
    BinaryV18 codec;
    Bytes out;
    auto r = codec.serialize_value(out, value, depth);
    if (!r) return tl::unexpected(r.error());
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

}  // namespace tavix::test::v18
