// The duplicate-key and nesting rules differ from codec to codec and from container to container.
// One table per rule keeps the differences side by side, so a codec that drifts towards another's
// rule fails here.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "serialization/binary_v16.hpp"
#include "serialization/binary_v18.hpp"
#include "serialization/ipc_binary.hpp"
#include "support/codec_bytes.hpp"

namespace tavix::ser {
namespace {

using test::dict;
using test::from_hex;
using Bytes = std::vector<unsigned char>;

enum class Codec { IPCBinary, BinaryV16, BinaryV18 };

struct CodecInfo {
    const char* name;
    std::unique_ptr<IProtocol> (*make)();
    const char* one_element_array;  // the header of an array of Values holding one element
};

template <class C>
std::unique_ptr<IProtocol> make_codec() {
    return std::make_unique<C>();
}

const CodecInfo& info(Codec codec) {
    static const CodecInfo infos[] = {
        {"IPCBinary", make_codec<IPCBinaryProtocol>, "11 01 00 00 00"},
        {"BinaryV16", make_codec<BinaryV16>, "7A 00 01"},
        {"BinaryV18", make_codec<BinaryV18>, "17 01"},
    };
    return infos[static_cast<int>(codec)];
}

std::unique_ptr<IProtocol> make(Codec codec) {
    return info(codec).make();
}

const char* name(Codec codec) {
    return info(codec).name;
}

// What a value nested too deep gives. Only BinaryV18 tells the two directions apart.
const Error ipc_too_deep{7, "Nesting too deep"};
const Error v16_too_deep{7, "value depth limit"};
const Error v18_encode_too_deep{7, "BinaryV18 encode depth limit exceeded"};
const Error v18_decode_too_deep{7, "BinaryV18 decode depth limit exceeded"};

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
        // Message parameters: IPCBinary and BinaryV18 keep the last occurrence, BinaryV16 the first.
        {Codec::IPCBinary, "message parameters", Context::MessageParameters,
         "F5 04 00 00 02 00 00 00 03 04 01 00 00 00 03 04 02 00 00 00", Value(dict({{3, two}}))},
        {Codec::BinaryV16, "message parameters", Context::MessageParameters,
         "F3 04 00 00 02 03 69 00 00 00 01 03 69 00 00 00 02", Value(dict({{3, one}}))},
        {Codec::BinaryV18, "message parameters", Context::MessageParameters, "F3 04 00 02 03 0B 01 03 0B 02",
         Value(dict({{3, two}}))},
        // A Dictionary inside a Value keeps the last occurrence in all three.
        {Codec::IPCBinary, "Dictionary value", Context::Value,
         "13 02 00 00 00 03 04 01 00 00 00 03 04 02 00 00 00", Value(dict({{3, two}}))},
        {Codec::BinaryV16, "Dictionary value", Context::Value,
         "44 62 00 00 02 03 69 00 00 00 01 03 69 00 00 00 02", Value(dict({{3, two}}))},
        {Codec::BinaryV18, "Dictionary value", Context::Value, "14 03 00 02 03 0B 01 03 0B 02",
         Value(dict({{3, two}}))},
        // A Hashtable keeps the first occurrence in IPCBinary and BinaryV16, the last in BinaryV18.
        {Codec::IPCBinary, "Hashtable", Context::Value,
         "15 02 00 00 00 08 01 00 00 00 6B 04 01 00 00 00 08 01 00 00 00 6B 04 02 00 00 00",
         test::table({{k, one}})},
        {Codec::BinaryV16, "Hashtable", Context::Value,
         "68 00 02 73 00 01 6B 69 00 00 00 01 73 00 01 6B 69 00 00 00 02", test::table({{k, one}})},
        {Codec::BinaryV18, "Hashtable", Context::Value, "15 02 07 01 6B 0B 01 07 01 6B 0B 02",
         test::table({{k, two}})},
        // A GenericDictionary keeps every pair in all three; BinaryV18's header 07 09 names string keys
        // and int values, whose payloads are zig-zag varuints (1 is 02, 2 is 04).
        {Codec::IPCBinary, "GenericDictionary", Context::Value,
         "14 02 00 00 00 73 69 02 00 00 00 08 01 00 00 00 6B 04 01 00 00 00 08 01 00 00 00 6B 04 02 00 00 00",
         pair_dict({{k, one}, {k, two}}, {'s', 'i'})},
        {Codec::BinaryV16, "GenericDictionary", Context::Value,
         "44 73 69 00 02 00 01 6B 00 00 00 01 00 01 6B 00 00 00 02",
         pair_dict({{k, one}, {k, two}}, {'s', 'i'})},
        {Codec::BinaryV18, "GenericDictionary", Context::Value, "14 07 09 02 01 6B 02 01 6B 04",
         pair_dict({{k, one}, {k, two}}, {0x07, 0x09})},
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
    int max_arrays;        // most nested arrays of Values around a scalar that still pass
    Error refusal;         // what one array more gives when encoding
    Error decode_refusal;  // and when decoding
};

TEST(CodecRules, NestingDepth) {
    const DepthCase cases[] = {
        {Codec::IPCBinary, Context::Value, 64, ipc_too_deep, ipc_too_deep},
        {Codec::IPCBinary, Context::MessageParameters, 63, ipc_too_deep, ipc_too_deep},
        {Codec::BinaryV16, Context::Value, 32, v16_too_deep, v16_too_deep},
        {Codec::BinaryV16, Context::MessageParameters, 31, v16_too_deep, v16_too_deep},
        {Codec::BinaryV18, Context::Value, 32, v18_encode_too_deep, v18_decode_too_deep},
        {Codec::BinaryV18, Context::MessageParameters, 31, v18_encode_too_deep, v18_decode_too_deep},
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
        const Bytes header = from_hex(info(c.codec).one_element_array);
        const size_t first_array = std::string_view(reinterpret_cast<const char*>(ok->data()), ok->size())
                                       .find(static_cast<char>(header.front()));
        ASSERT_NE(first_array, std::string_view::npos);
        deeper.insert(deeper.begin() + static_cast<std::ptrdiff_t>(first_array), header.begin(),
                      header.end());
        auto decoded = codec->deserialize_message(deeper);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.decode_refusal);
    }
}

struct ContainerDepthCase {
    Codec codec;
    const char* container;
    const char* bytes;  // the container as one Value, holding at most one entry
    int deepest;        // the greatest depth at which it is still read and written
    Error encode_refusal;
    Error decode_refusal;
};

// How many levels a container adds below itself. IPCBinary and BinaryV16 put every key and value one
// level down. BinaryV18 counts payload steps: a Dictionary body is one level and each full typed value
// in it one more, so its Values sit two levels down; a typed payload (a string key, an int value) is one
// level; a Hashtable's keys and values are one level down. Its headers count as well: a nested
// dictionary descriptor and each array rank beyond the first are a level each, so an empty dictionary
// can be refused for its header alone. A codec that counts a level too few lets input recurse past the
// limit; one too many refuses values the other side may send.
TEST(CodecRules, ContainerDepth) {
    const ContainerDepthCase cases[] = {
        {Codec::IPCBinary, "Dictionary {1: null}", "13 01 00 00 00 01 00", 63, ipc_too_deep, ipc_too_deep},
        {Codec::IPCBinary, "Hashtable {1: null}", "15 01 00 00 00 04 01 00 00 00 00", 63, ipc_too_deep,
         ipc_too_deep},
        {Codec::IPCBinary, "GenericDictionary {k: 1}",
         "14 02 00 00 00 73 69 01 00 00 00 08 01 00 00 00 6B 04 01 00 00 00", 63, ipc_too_deep, ipc_too_deep},
        {Codec::BinaryV16, "Dictionary {1: null}", "44 62 00 00 01 01 2A", 31, v16_too_deep, v16_too_deep},
        {Codec::BinaryV16, "Hashtable {1: null}", "68 00 01 69 00 00 00 01 2A", 31, v16_too_deep,
         v16_too_deep},
        {Codec::BinaryV16, "GenericDictionary {k: 1}", "44 73 69 00 01 00 01 6B 00 00 00 01", 31,
         v16_too_deep, v16_too_deep},
        {Codec::BinaryV18, "Dictionary {1: null}", "14 03 00 01 01 08", 30, v18_encode_too_deep,
         v18_decode_too_deep},
        {Codec::BinaryV18, "Hashtable {1: null}", "15 01 0B 01 08", 31, v18_encode_too_deep,
         v18_decode_too_deep},
        {Codec::BinaryV18, "GenericDictionary<string, int> {k: 1}", "14 07 09 01 01 6B 02", 31,
         v18_encode_too_deep, v18_decode_too_deep},
        {Codec::BinaryV18, "GenericDictionary<string, object> {k: null}", "14 07 00 01 01 6B 08", 30,
         v18_encode_too_deep, v18_decode_too_deep},
        // Empty, so only the headers count: object keys with values of a nested Dictionary descriptor,
        // and with values of rank-2 arrays of byte arrays.
        {Codec::BinaryV18, "empty GenericDictionary, nested descriptor", "14 00 14 03 00 00", 31,
         v18_encode_too_deep, v18_decode_too_deep},
        {Codec::BinaryV18, "empty GenericDictionary, rank 2", "14 00 40 43 00", 31, v18_encode_too_deep,
         v18_decode_too_deep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.codec)) + ", " + c.container);
        auto codec = make(c.codec);
        const Bytes input = from_hex(c.bytes);

        auto decoded = test::decode_value(*codec, input, c.deepest);
        ASSERT_TRUE(decoded.value) << decoded.value.error().message;
        EXPECT_EQ(decoded.consumed, input.size());
        auto refused = test::decode_value(*codec, input, c.deepest + 1);
        ASSERT_FALSE(refused.value);
        EXPECT_EQ(refused.value.error(), c.decode_refusal);

        auto encoded = test::encode_value(*codec, *decoded.value, c.deepest);
        ASSERT_TRUE(encoded) << encoded.error().message;
        EXPECT_EQ(test::to_hex(*encoded), test::to_hex(input));
        auto too_deep = test::encode_value(*codec, *decoded.value, c.deepest + 1);
        ASSERT_FALSE(too_deep);
        EXPECT_EQ(too_deep.error(), c.encode_refusal);
    }
}

}  // namespace
}  // namespace tavix::ser
