// The duplicate-key and nesting rules differ from codec to codec and from container to container.
// One table per rule keeps the differences side by side, so a codec that drifts towards another's
// rule fails here.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "serialization/binary_v16.hpp"
#include "serialization/ipc_binary.hpp"
#include "support/codec_bytes.hpp"

namespace tavix::ser {
namespace {

using test::dict;
using test::from_hex;
using Bytes = std::vector<unsigned char>;

enum class Codec { IPCBinary, BinaryV16 };

std::unique_ptr<IProtocol> make(Codec codec) {
    if (codec == Codec::IPCBinary)
        return std::make_unique<IPCBinaryProtocol>();
    return std::make_unique<BinaryV16>();
}

const char* name(Codec codec) {
    return codec == Codec::IPCBinary ? "IPCBinary" : "BinaryV16";
}

// What the input is decoded as: a whole event message (its parameters are the subject) or one Value.
enum class Context { MessageParameters, Value };

struct DuplicateCase {
    Codec codec;
    const char* container;
    Context context;
    const char* bytes;  // key 3 (or "k") carries 1 first, then 2
    Value expected;
};

Value pair_dict(std::vector<std::pair<Value, Value>> pairs, Bytes header) {
    return Value(GenericDictionary{std::move(header), std::move(pairs)});
}

TEST(CodecRules, DuplicateKeys) {
    const Value one(1), two(2), k(std::string("k"));
    const DuplicateCase cases[] = {
        // Message parameters: IPCBinary keeps the last occurrence, BinaryV16 the first.
        {Codec::IPCBinary, "message parameters", Context::MessageParameters,
         "F5 04 00 00 02 00 00 00 03 04 01 00 00 00 03 04 02 00 00 00", Value(dict({{3, two}}))},
        {Codec::BinaryV16, "message parameters", Context::MessageParameters,
         "F3 04 00 00 02 03 69 00 00 00 01 03 69 00 00 00 02", Value(dict({{3, one}}))},
        // A Dictionary inside a Value keeps the last occurrence in both.
        {Codec::IPCBinary, "Dictionary value", Context::Value,
         "13 02 00 00 00 03 04 01 00 00 00 03 04 02 00 00 00", Value(dict({{3, two}}))},
        {Codec::BinaryV16, "Dictionary value", Context::Value,
         "44 62 00 00 02 03 69 00 00 00 01 03 69 00 00 00 02", Value(dict({{3, two}}))},
        // A Hashtable keeps the first occurrence in both.
        {Codec::IPCBinary, "Hashtable", Context::Value,
         "15 02 00 00 00 08 01 00 00 00 6B 04 01 00 00 00 08 01 00 00 00 6B 04 02 00 00 00",
         test::table({{k, one}})},
        {Codec::BinaryV16, "Hashtable", Context::Value,
         "68 00 02 73 00 01 6B 69 00 00 00 01 73 00 01 6B 69 00 00 00 02", test::table({{k, one}})},
        // A GenericDictionary keeps every pair in both.
        {Codec::IPCBinary, "GenericDictionary", Context::Value,
         "14 02 00 00 00 73 69 02 00 00 00 08 01 00 00 00 6B 04 01 00 00 00 08 01 00 00 00 6B 04 02 00 00 00",
         pair_dict({{k, one}, {k, two}}, {'s', 'i'})},
        {Codec::BinaryV16, "GenericDictionary", Context::Value,
         "44 73 69 00 02 00 01 6B 00 00 00 01 00 01 6B 00 00 00 02",
         pair_dict({{k, one}, {k, two}}, {'s', 'i'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.codec)) + ", " + c.container);
        auto codec = make(c.codec);
        Bytes input = from_hex(c.bytes);
        if (c.context == Context::MessageParameters) {
            auto decoded = codec->deserialize_message(input);
            ASSERT_TRUE(decoded) << decoded.error().message;
            EXPECT_TRUE(Value(decoded->get<4>().parameters) == c.expected);
        } else {
            auto decoded = test::decode_value(*codec, input);
            ASSERT_TRUE(decoded.value) << decoded.value.error().message;
            EXPECT_EQ(decoded.consumed, input.size());
            EXPECT_TRUE(*decoded.value == c.expected);
        }
    }
}

struct DepthCase {
    Codec codec;
    Context context;
    int max_arrays;  // most nested arrays of Values around a scalar that still pass
    Error refusal;   // what one array more gives, when encoding and when decoding
};

TEST(CodecRules, NestingDepth) {
    const DepthCase cases[] = {
        {Codec::IPCBinary, Context::Value, 64, {7, "Nesting too deep"}},
        {Codec::IPCBinary, Context::MessageParameters, 63, {7, "Nesting too deep"}},
        {Codec::BinaryV16, Context::Value, 32, {7, "value depth limit"}},
        {Codec::BinaryV16, Context::MessageParameters, 31, {7, "value depth limit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.codec)) +
                     (c.context == Context::Value ? ", generic value" : ", message parameter"));
        auto codec = make(c.codec);
        auto frame = [&](int arrays) {
            Value nested = test::nest_in_arrays(Value(5), arrays);
            Message m = c.context == Context::Value ? Message(GenericValueMessage{nested})
                                                    : Message(EventMessage{0, dict({{1, nested}})});
            return codec->serialize_message(m);
        };
        auto ok = frame(c.max_arrays);
        ASSERT_TRUE(ok) << ok.error().message;
        EXPECT_TRUE(codec->deserialize_message(*ok));

        auto refused = frame(c.max_arrays + 1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.refusal);

        // Decoding a frame one level deeper than the encoder allows is refused the same way: insert
        // one more array header in front of the nested arrays of the accepted frame.
        Bytes deeper = *ok;
        const size_t first_array = std::string_view(reinterpret_cast<const char*>(ok->data()), ok->size())
                                       .find(c.codec == Codec::IPCBinary ? '\x11' : 'z');
        ASSERT_NE(first_array, std::string_view::npos);
        const Bytes header = c.codec == Codec::IPCBinary ? from_hex("11 01 00 00 00") : from_hex("7A 00 01");
        deeper.insert(deeper.begin() + static_cast<std::ptrdiff_t>(first_array), header.begin(),
                      header.end());
        auto decoded = codec->deserialize_message(deeper);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.refusal);
    }
}

}  // namespace
}  // namespace tavix::ser
