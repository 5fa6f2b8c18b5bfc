#pragma once

// Helpers for byte-exact codec tests: single-Value decoding that reports how many bytes the decoder
// consumed, message comparison and short builders for parameter tables and hashtables.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "serialization/protocol.hpp"
#include "support/hex_bytes.hpp"

namespace tavix::ser {

// Readable failure output for expected-versus-actual Errors.
inline void PrintTo(const Error& error, std::ostream* os) {
    *os << "Error{" << int(error.code) << ", \"" << error.message << "\"}";
}

}  // namespace tavix::ser

namespace tavix::test {

struct DecodedValue {
    ser::Result<ser::Value> value;
    size_t consumed = 0;
};

// Decodes one Value at `depth` and reports the reader's position afterwards.
inline DecodedValue decode_value(const ser::IProtocol& codec, std::span<const unsigned char> bytes,
                                 int depth = 0) {
    ser::ByteReader reader(bytes);
    auto value = codec.deserialize_value(reader, depth);
    return DecodedValue{std::move(value), reader.position()};
}

inline ser::Result<std::vector<unsigned char>> encode_value(const ser::IProtocol& codec,
                                                            const ser::Value& value, int depth = 0) {
    std::vector<unsigned char> out;
    auto r = codec.serialize_value(out, value, depth);
    if (!r)
        return tl::unexpected(r.error());
    return out;
}

// Nests `value` inside `levels` arrays of Values (alternative 17).
inline ser::Value nest_in_arrays(ser::Value value, int levels) {
    for (int i = 0; i < levels; ++i) {
        std::vector<ser::Value> outer;
        outer.push_back(std::move(value));
        value = ser::Value(std::move(outer));
    }
    return value;
}

}  // namespace tavix::test

namespace tavix::test {

// Field-by-field equality of two messages (kind, encrypted flag and every field of the kind).
inline bool same_message(const ser::Message& a, const ser::Message& b) {
    if (a.index() != b.index() || a.encrypted != b.encrypted)
        return false;
    auto same_response = [](const auto& x, const auto& y) {
        return x.opcode == y.opcode && x.return_code == y.return_code && x.debug_message == y.debug_message &&
               ser::Value(x.parameters) == ser::Value(y.parameters);
    };
    auto same_request = [](const auto& x, const auto& y) {
        return x.opcode == y.opcode && ser::Value(x.parameters) == ser::Value(y.parameters);
    };
    switch (a.index()) {
        case 0: {
            const auto& x = a.get<0>();
            const auto& y = b.get<0>();
            return x.protocol_major == y.protocol_major && x.protocol_minor == y.protocol_minor &&
                   x.init_b2 == y.init_b2 && x.init_flag == y.init_flag &&
                   x.client_version_major == y.client_version_major &&
                   x.client_version_minor == y.client_version_minor &&
                   x.client_version_revision == y.client_version_revision &&
                   x.client_version_build == y.client_version_build && x.app_id == y.app_id;
        }
        case 1:
            return true;
        case 2:
            return same_request(a.get<2>(), b.get<2>());
        case 3:
            return same_response(a.get<3>(), b.get<3>());
        case 4:
            return a.get<4>().code == b.get<4>().code &&
                   ser::Value(a.get<4>().parameters) == ser::Value(b.get<4>().parameters);
        case 5:
            return a.get<5>().code == b.get<5>().code && a.get<5>().message == b.get<5>().message &&
                   ser::Value(a.get<5>().parameters) == ser::Value(b.get<5>().parameters);
        case 6:
            return same_request(a.get<6>(), b.get<6>());
        case 7:
            return same_response(a.get<7>(), b.get<7>());
        case 8:
            return a.get<8>().value == b.get<8>().value;
        case 9:
            return a.get<9>().data == b.get<9>().data;
    }
    return false;
}

}  // namespace tavix::test

namespace tavix::test {

inline ser::Dictionary dict(std::initializer_list<std::pair<unsigned char, ser::Value>> entries) {
    ser::Dictionary d;
    for (const auto& [key, value] : entries)
        d[key] = value;
    return d;
}

inline ser::Value table(std::initializer_list<std::pair<ser::Value, ser::Value>> entries) {
    auto t = std::make_shared<ser::Hashtable>();
    for (const auto& [key, value] : entries)
        t->emplace(key, value);
    return ser::Value(std::move(t));
}

template <class Kind>
ser::Message message(Kind kind, bool encrypted = false) {
    ser::Message m(std::move(kind));
    m.encrypted = encrypted;
    return m;
}

}  // namespace tavix::test

namespace tavix::test {

// A hand-written frame and the message it stands for.
struct MessageVector {
    const char* name;
    ser::Message message;
    const char* bytes;
};

// A hand-written encoding and the Value it stands for.
struct ValueVector {
    const char* name;
    ser::Value value;
    const char* bytes;
};

// Each message encodes to exactly its bytes, and the bytes decode to an equal message.
inline void expect_message_vectors(const ser::IProtocol& codec, const std::vector<MessageVector>& vectors) {
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        auto encoded = codec.serialize_message(v.message);
        ASSERT_TRUE(encoded) << encoded.error().message;
        EXPECT_EQ(to_hex(*encoded), to_hex(from_hex(v.bytes)));

        auto decoded = codec.deserialize_message(from_hex(v.bytes));
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_TRUE(same_message(*decoded, v.message));
    }
}

// Each Value encodes to exactly its bytes; the bytes decode to an equal, owning Value and the
// decoder stops at their end (a trailing byte is left unread).
inline void expect_value_vectors(const ser::IProtocol& codec, const std::vector<ValueVector>& vectors) {
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        auto encoded = encode_value(codec, v.value);
        ASSERT_TRUE(encoded) << encoded.error().message;
        EXPECT_EQ(to_hex(*encoded), to_hex(from_hex(v.bytes)));

        std::vector<unsigned char> input = from_hex(v.bytes);
        input.push_back(0xEE);
        auto decoded = decode_value(codec, input);
        ASSERT_TRUE(decoded.value) << decoded.value.error().message;
        EXPECT_EQ(decoded.consumed, input.size() - 1);
        EXPECT_TRUE(*decoded.value == v.value);
        EXPECT_TRUE(decoded.value->owns());
    }
}

}  // namespace tavix::test
