/*
 * Pins the byte format of IPCBinaryProtocol with hand-written hex, since a pure round trip would
 * miss an error shared by encoder and decoder. A body is F5, a kind byte and an encrypted flag,
 * then the fields; a Value is a type index byte and its payload, with numbers and counts in
 * little-endian order. Messages go through the codec's own methods, lone Values through the
 * encode_value and decode_value helpers. Two tables hold valid bytes, two more hold input that
 * must fail with an exact code and text, and the last tests cover nesting depth and refused key
 * exchange.
 */
#include "serialization/ipc_binary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/codec_bytes.hpp"

namespace tavix::ser {
namespace {

using test::dict;
using test::from_hex;
using test::message;
using test::to_hex;
using Bytes = std::vector<unsigned char>;
using test::MessageVector;
using test::ValueVector;

// Hand-written bodies: a field written in the wrong width, order or byte order shows up here.
std::vector<MessageVector> message_vectors() {
    // These two differ only in whether a text exists. An absent text is the single presence byte
    // 00; an empty one is 01 followed by a four-byte length of zero, so the two stay distinct on
    // the wire.
    OperationResponseMessage no_text{230, -2, std::nullopt, {}};
    OperationResponseMessage empty_text{230, -2, std::string(), {}};
    InternalOperationResponseMessage internal_response{0, 3, std::string("no"),
                                                       dict({{1, Value(Bytes{0xAB})}})};
    InitMessage init;
    init.app_id = "abc";
    // Changes just two neighbouring fields: 200 turns the byte 0F into C8, and the flag after it
    // turns 00 into 01. Writing them in swapped order would therefore show in the vector.
    InitMessage init_flagged = init;
    init_flagged.init_flag = true;
    init_flagged.init_b2 = 200;
    // The disconnect row shows most field forms at once: flag 01, code -3 as FD FF, presence 01,
    // length 1 and 78 for the text, then a count of 1, key 07 and the null Value 00.
    return {
        {"init response", message(InitResponseMessage{}), "F5 01 00"},
        {"encrypted init response", message(InitResponseMessage{}, true), "F5 01 01"},
        {"init defaults", message(init), "F5 00 00 01 08 0F 00 04 01 06 08 03 00 00 00 61 62 63"},
        {"init flag and byte", message(init_flagged),
         "F5 00 00 01 08 C8 01 04 01 06 08 03 00 00 00 61 62 63"},
        {"request", message(OperationRequestMessage{253, {}}), "F5 02 00 FD 00 00 00 00"},
        {"response without text", message(no_text), "F5 03 00 E6 FE FF 00 00 00 00 00"},
        {"response with empty text", message(empty_text), "F5 03 00 E6 FE FF 01 00 00 00 00 00 00 00 00"},
        {"event", message(EventMessage{0, dict({{1, Value(5)}})}),
         "F5 04 00 00 01 00 00 00 01 04 05 00 00 00"},
        {"disconnect", message(DisconnectMessage{-3, std::string("x"), dict({{7, Value()}})}, true),
         "F5 05 01 FD FF 01 01 00 00 00 78 01 00 00 00 07 00"},
        {"internal request", message(InternalOperationRequestMessage{0, dict({{1, Value(Bytes{0xAB})}})}),
         "F5 06 00 00 01 00 00 00 01 09 01 00 00 00 AB"},
        {"internal response", message(internal_response),
         "F5 07 00 00 03 00 01 02 00 00 00 6E 6F 01 00 00 00 01 09 01 00 00 00 AB"},
        {"generic null", message(GenericValueMessage{Value()}), "F5 08 00 00"},
        {"generic int", message(GenericValueMessage{Value(5)}), "F5 08 00 04 05 00 00 00"},
        {"raw", message(RawMessage{Bytes{0xAA, 0xBB}}), "F5 09 00 02 00 00 00 AA BB"},
        {"empty raw", message(RawMessage{}), "F5 09 00 00 00 00 00"},
    };
}

TEST(IPCBinaryMessages, GoldenVectorsBothDirections) {
    test::expect_message_vectors(IPCBinaryProtocol(), message_vectors());
}

TEST(IPCBinaryMessages, EveryCutShortBodyIsATruncation) {
    // Every body is self-delimiting, so no strict prefix of a valid body may decode: a decoder that
    // fills missing fields with defaults would hand the link a message that was never sent.
    IPCBinaryProtocol codec;
    // Reuses the valid vectors, so a new message added to the table is also checked for truncation
    // at each length.
    for (const auto& v : message_vectors()) {
        SCOPED_TRACE(v.name);
        const Bytes full = from_hex(v.bytes);
        // Starts after the magic, kind and flag bytes. Shorter input has its own rows in the
        // malformed table, and an empty body could not be included here because it fails with the
        // magic error instead of a truncation. Bodies of just three bytes give the loop nothing to
        // do.
        for (size_t size = 3; size < full.size(); ++size) {
            auto decoded = codec.deserialize_message(std::span(full).first(size));
            ASSERT_FALSE(decoded) << "prefix of " << size << " bytes decoded";
            EXPECT_EQ(decoded.error().code, error_code::truncated);
        }
    }
}

TEST(IPCBinaryMessages, LenientFlagBytesReadAsTrueAndRewriteAsOne) {
    // Any non-zero flag byte means true; the writer normalises it, so a relay never forwards 0x02.
    IPCBinaryProtocol codec;
    auto decoded = codec.deserialize_message(from_hex("F5 01 02"));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->encrypted);
    // Sending the literal through from_hex and to_hex gives both sides the same spelling, so the
    // spacing used in the literal does not affect the comparison.
    EXPECT_EQ(to_hex(*codec.serialize_message(*decoded)), to_hex(from_hex("F5 01 01")));

    // The seventh byte, 07, is the flag under test; the closing four zeros are the length of an
    // empty app id.
    auto init = codec.deserialize_message(from_hex("F5 00 00 01 08 0F 07 04 01 06 08 00 00 00 00"));
    ASSERT_TRUE(init);
    // The kind byte on the wire equals the index of the message alternative, so kind 0 is read
    // with get<0>, and the response of kind 3 below with get<3>.
    EXPECT_TRUE(init->get<0>().init_flag);

    // So does a bool Value's byte.
    auto flag = test::decode_value(codec, from_hex("01 07"));
    ASSERT_TRUE(flag.value);
    EXPECT_TRUE(*flag.value == Value(true));
    EXPECT_EQ(to_hex(*test::encode_value(codec, *flag.value)), to_hex(from_hex("01 01")));

    // A presence byte other than 0 or 1 still announces a text.
    auto response = codec.deserialize_message(from_hex("F5 03 00 E6 FE FF 09 01 00 00 00 79 00 00 00 00"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->get<3>().debug_message, std::optional<std::string>("y"));
}

TEST(IPCBinaryMessages, TrailingBytesAfterACompleteBodyAreIgnored) {
    IPCBinaryProtocol codec;
    // An init response is complete after three bytes, which leaves FF unread. Missing bytes are an
    // error but surplus ones are not, so a successful decode does not prove that the whole input
    // was used.
    auto decoded = codec.deserialize_message(from_hex("F5 01 00 FF"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->index(), 1u);
    // Code 09 and a zero count finish the event; the two EE bytes come after it.
    auto event = codec.deserialize_message(from_hex("F5 04 00 09 00 00 00 00 EE EE"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->get<4>().code, 9);
}

// Both the code and the exact text are compared, so rewording an error message in the codec breaks
// these tables.
struct ErrorVector {
    const char* name;
    const char* bytes;
    uint8_t code;
    const char* text;
};

TEST(IPCBinaryMessages, MalformedBodiesFailWithTheirError) {
    // The text tells which read ran out: read_u8 for single bytes such as the opcode, a key or a
    // type index, read_span for wider fields. In the row without a count the opcode 01 is read,
    // then only two of the count's four bytes remain. Empty input fails on the magic, before any
    // truncation is reported. Kind 10 and index 31 are the first values past the valid ranges.
    const ErrorVector cases[] = {
        {"empty", "", 2, "Invalid magic for IPCBinary"},
        {"client magic", "F3 01 00", 2, "Invalid magic for IPCBinary"},
        {"magic only", "F5", 5, "read_u8 truncated"},
        {"no flag byte", "F5 01", 5, "read_u8 truncated"},
        {"kind 10", "F5 0A 00", 3, "Unknown message variant in IPCBinary"},
        {"kind 255", "F5 FF 00", 3, "Unknown message variant in IPCBinary"},
        {"request without opcode", "F5 02 00", 5, "read_u8 truncated"},
        {"request without count", "F5 02 00 01 00 00", 5, "read_span truncated"},
        {"entry without key", "F5 04 00 00 01 00 00 00", 5, "read_u8 truncated"},
        {"entry without value", "F5 04 00 00 01 00 00 00 01", 5, "read_u8 truncated"},
        {"response cut in return code", "F5 03 00 E6 FE", 5, "read_span truncated"},
        {"response without presence", "F5 03 00 E6 FE FF", 5, "read_u8 truncated"},
        {"text longer than input", "F5 03 00 E6 FE FF 01 05 00 00 00 61", 5, "read_span truncated"},
        {"disconnect cut in code", "F5 05 00 01", 5, "read_span truncated"},
        {"init cut short", "F5 00 00 01 08 0F 00 04 01 06", 5, "read_u8 truncated"},
        {"init without app id", "F5 00 00 01 08 0F 00 04 01 06 08", 5, "read_span truncated"},
        {"generic without value", "F5 08 00", 5, "read_u8 truncated"},
        {"index 31", "F5 08 00 1F", 4, "Unknown type index"},
        {"index 255", "F5 08 00 FF", 4, "Unknown type index"},
        {"raw longer than input", "F5 09 00 03 00 00 00 AA", 5, "read_span truncated"},
    };
    // One codec serves all rows, so state left behind by a failed decode would show up in a later
    // row.
    IPCBinaryProtocol codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = codec.deserialize_message(from_hex(c.bytes));
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), (Error{c.code, c.text}));
    }
}

std::vector<ValueVector> value_vectors() {
    // The header bytes are written first with their own length, then the number of pairs. Key and
    // value of a pair are both full Values, each with its own type index: 08 for the string and 04
    // for the int.
    GenericDictionary generic{{0x73, 0x69}, {{Value(std::string("a")), Value(1)}}};
    // The first byte of each row is the index used with get<N>, so a string, read with get<8>,
    // starts with 08. A null hashtable is marked by the count FF FF FF FF, which is why it differs
    // from an empty one. Messages held as Values drop the magic, kind and flag bytes and start
    // with their own fields. Index 1C and tables with several entries have separate tests, as
    // their equality or byte order does not suit a fixed row.
    return {
        {"null", Value(), "00"},
        {"bool", Value(true), "01 01"},
        {"byte", Value(static_cast<unsigned char>(200)), "02 C8"},
        {"short", Value(static_cast<short>(-2)), "03 FE FF"},
        {"int", Value(5), "04 05 00 00 00"},
        {"long long", Value(1LL), "05 01 00 00 00 00 00 00 00"},
        {"float", Value(1.0f), "06 00 00 80 3F"},
        {"double", Value(1.0), "07 00 00 00 00 00 00 F0 3F"},
        {"string", Value(std::string("ab")), "08 02 00 00 00 61 62"},
        {"string with zero byte", Value(std::string("a\0b", 3)), "08 03 00 00 00 61 00 62"},
        {"byte array", Value(Bytes{1, 2}), "09 02 00 00 00 01 02"},
        {"bool array", Value(std::vector<bool>{true, false}), "0A 02 00 00 00 01 00"},
        {"short array", Value(std::vector<short>{1, -1}), "0B 02 00 00 00 01 00 FF FF"},
        {"int array", Value(std::vector<int>{1}), "0C 01 00 00 00 01 00 00 00"},
        {"long long array", Value(std::vector<long long>{2}), "0D 01 00 00 00 02 00 00 00 00 00 00 00"},
        {"float array", Value(std::vector<float>{1.0f}), "0E 01 00 00 00 00 00 80 3F"},
        {"double array", Value(std::vector<double>{1.0}), "0F 01 00 00 00 00 00 00 00 00 00 F0 3F"},
        {"string array", Value(std::vector<std::string>{"a"}), "10 01 00 00 00 01 00 00 00 61"},
        {"object array", Value(std::vector<Value>{Value(), Value(5)}), "11 02 00 00 00 00 04 05 00 00 00"},
        {"jagged array", Value(JaggedArray{{Value(static_cast<unsigned char>(1))}}), "12 01 00 00 00 02 01"},
        {"dictionary", Value(dict({{1, Value(true)}})), "13 01 00 00 00 01 01 01"},
        {"generic dictionary", Value(generic),
         "14 02 00 00 00 73 69 01 00 00 00 08 01 00 00 00 61 04 01 00 00 00"},
        {"null hashtable", Value(std::shared_ptr<Hashtable>()), "15 FF FF FF FF"},
        {"empty hashtable", test::table({}), "15 00 00 00 00"},
        {"one-entry hashtable", test::table({{Value(std::string("k")), Value()}}),
         "15 01 00 00 00 08 01 00 00 00 6B 00"},
        {"custom", Value(RawCustomValue{7, {0xAA}}), "16 07 01 00 00 00 AA"},
        {"event value", Value(EventMessage{3, {}}), "17 03 00 00 00 00"},
        {"request value",
         Value(OperationRequestMessage{4, dict({{2, Value(static_cast<unsigned char>(9))}})}),
         "18 04 01 00 00 00 02 02 09"},
        {"response value", Value(OperationResponseMessage{1, 0, std::string("e"), {}}),
         "19 01 00 00 01 01 00 00 00 65 00 00 00 00"},
        {"dictionary array", Value(std::vector<Dictionary>{{}, dict({{1, Value()}})}),
         "1A 02 00 00 00 00 00 00 00 01 00 00 00 01 00"},
        {"generic dictionary array", Value(std::vector<GenericDictionary>{GenericDictionary{}}),
         "1B 01 00 00 00 00 00 00 00 00 00 00 00"},
        {"custom array", Value(std::vector<RawCustomValue>{{1, {}}}), "1D 01 00 00 00 01 00 00 00 00"},
        {"pre-serialized", Value(PreSerializedValue{{0xAB, 0xCD}}), "1E 02 00 00 00 AB CD"},
    };
}

TEST(IPCBinaryValues, GoldenVectorsBothDirectionsWithBytesConsumed) {
    test::expect_value_vectors(IPCBinaryProtocol(), value_vectors());
}

TEST(IPCBinaryValues, HashtableArrayKeepsNullAndEmptyElementsApart) {
    // Arrays of tables compare by identity, so the decoded elements are inspected one by one.
    IPCBinaryProtocol codec;
    std::vector<std::shared_ptr<Hashtable>> tables{nullptr, std::make_shared<Hashtable>()};
    // Elements carry no type index of their own: after 1C and the count of 2 come just the null
    // marker and a zero count, 13 bytes in all.
    const char* bytes = "1C 02 00 00 00 FF FF FF FF 00 00 00 00";
    auto encoded = test::encode_value(codec, Value(tables));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(to_hex(*encoded), to_hex(from_hex(bytes)));

    auto decoded = test::decode_value(codec, from_hex(bytes));
    ASSERT_TRUE(decoded.value);
    EXPECT_EQ(decoded.consumed, from_hex(bytes).size());
    const auto& out = decoded.value->get<28>();
    // The size must be asserted before indexing, and the second pointer before it is dereferenced,
    // or a wrong decode would crash the test instead of failing it.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], nullptr);
    ASSERT_NE(out[1], nullptr);
    EXPECT_TRUE(out[1]->empty());
}

TEST(IPCBinaryValues, SpecialFloatsKeepTheirBitPatterns) {
    IPCBinaryProtocol codec;
    const Value values[] = {Value(-0.0), Value(std::numeric_limits<double>::quiet_NaN()),
                            Value(std::numeric_limits<float>::infinity()), Value(-0.0f)};
    for (const auto& value : values) {
        auto encoded = test::encode_value(codec, value);
        ASSERT_TRUE(encoded);
        auto decoded = test::decode_value(codec, *encoded);
        ASSERT_TRUE(decoded.value);
        // NaN is unequal to itself under ordinary floating-point comparison, so this line also
        // requires Value's == to accept two matching NaNs.
        EXPECT_TRUE(*decoded.value == value);
    }
}

TEST(IPCBinaryValues, MultiEntryHashtableRoundTrips) {
    // Entry order follows the table's iteration, so the bytes are not pinned; the contents are.
    IPCBinaryProtocol codec;
    // Mixes key types, nests one table in another and includes a null table as a value, so entries
    // of different lengths follow one another. A wrong length in one of them would misplace the
    // reads of those after it.
    Value value = test::table({{Value(1), Value(std::string("one"))},
                               {Value(std::string("two")), Value(2.0)},
                               {Value(static_cast<unsigned char>(3)), test::table({{Value(), Value(true)}})},
                               {Value(std::vector<int>{4, 4}), Value(std::shared_ptr<Hashtable>())}});
    auto encoded = test::encode_value(codec, value);
    ASSERT_TRUE(encoded);
    auto decoded = test::decode_value(codec, *encoded);
    ASSERT_TRUE(decoded.value);
    EXPECT_EQ(decoded.consumed, encoded->size());
    // Holds only if tables are compared by content, nested one included, since decoding creates
    // new table objects.
    EXPECT_TRUE(*decoded.value == value);
}

TEST(IPCBinaryValues, ReferencingValuesEncodeLikeOwningOnes) {
    IPCBinaryProtocol codec;
    std::string text = "shared";
    // The first element refers to text, which must stay alive until encoding is done; the second
    // owns an equal string. Their encodings must be identical.
    std::vector<Value> mixed{Value::ref(text), Value(std::string("shared"))};
    auto encoded = test::encode_value(codec, Value(mixed));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(to_hex(*encoded), to_hex(from_hex("11 02 00 00 00 08 06 00 00 00 73 68 61 72 65 64"
                                                " 08 06 00 00 00 73 68 61 72 65 64")));
}

TEST(IPCBinaryValues, MalformedValuesFailBeforeAllocatingForTheirCounts) {
    // Each count claims far more elements than the input holds: the decoder must end in a
    // truncation error instead of reserving (or copying) for the announced count.
    const ErrorVector cases[] = {
        {"int cut short", "04 05 00", 5, "read_span truncated"},
        {"bool missing", "01", 5, "read_u8 truncated"},
        {"object array count", "11 FF FF FF FF 00", 5, "read_u8 truncated"},
        {"jagged array count", "12 FF FF FF 7F", 5, "read_u8 truncated"},
        {"numeric array block", "0D FF FF FF FF 00 00 00 00 00 00 00 00", 5, "read_span truncated"},
        {"bool array block", "0A 03 00 00 00 01 01", 5, "read_span truncated"},
        {"string array count", "10 FF FF FF FF 00 00 00 00", 5, "read_span truncated"},
        {"dictionary count", "13 FF FF FF FF 01 00", 5, "read_u8 truncated"},
        {"generic pairs count", "14 00 00 00 00 FF FF FF FF 00 00", 5, "read_u8 truncated"},
        {"hashtable count", "15 FE FF FF FF 00 00", 5, "read_u8 truncated"},
        {"dictionary array count", "1A FF FF FF FF", 5, "read_span truncated"},
        {"hashtable array count", "1C FF FF FF FF FF FF FF FF", 5, "read_span truncated"},
        {"custom array count", "1D FF FF FF FF 01", 5, "read_span truncated"},
        {"custom without code", "16", 5, "read_u8 truncated"},
        {"string longer than input", "08 05 00 00 00 61", 5, "read_span truncated"},
        {"nested unknown index", "11 01 00 00 00 1F", 4, "Unknown type index"},
    };
    IPCBinaryProtocol codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the dictionary row the one entry present, key 01 with a null, is read before the next
        // key finds no byte, hence read_u8. The numeric array asks for its block in one read:
        // 4294967295 elements of 8 bytes come to 34359738360, a product that does not fit in 32
        // bits. A hashtable count of FE FF FF FF is an ordinary huge count, one below the null
        // marker.
        auto decoded = test::decode_value(codec, from_hex(c.bytes));
        ASSERT_FALSE(decoded.value);
        EXPECT_EQ(decoded.value.error(), (Error{c.code, c.text}));
    }
}

TEST(IPCBinaryValues, DepthLimitIsSixtyFourOnBothSides) {
    // The innermost Value of 64 nested arrays sits at depth 64 and passes; one more level is refused.
    IPCBinaryProtocol codec;
    // The outermost array is at depth 0, so 64 arrays put the innermost Value at depth 64.
    auto ok = test::encode_value(codec, test::nest_in_arrays(Value(), 64));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(test::decode_value(codec, *ok).value);

    auto too_deep = test::encode_value(codec, test::nest_in_arrays(Value(), 65));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), (Error{7, "Nesting too deep"}));

    Bytes wire;
    // The bytes are assembled by hand because the encoder refuses to produce this depth. Each
    // level is an array header of five bytes holding one element, and the final 00 is the null at
    // depth 65.
    for (int i = 0; i < 65; ++i) {
        for (uint8_t b : from_hex("11 01 00 00 00"))
            wire.push_back(b);
    }
    wire.push_back(0x00);
    auto decoded = test::decode_value(codec, wire);
    ASSERT_FALSE(decoded.value);
    EXPECT_EQ(decoded.value.error(), (Error{7, "Nesting too deep"}));
    // The same chain one level shorter decodes.
    EXPECT_TRUE(test::decode_value(codec, std::span(wire).subspan(5)).value);
}

TEST(IPCBinaryValues, ContainersCostTheirDocumentedLevels) {
    IPCBinaryProtocol codec;
    struct Case {
        const char* name;
        Value inner;
        int max_levels;  // most enclosing arrays that still encode
    };
    // The limits follow from where the innermost Value lands. With 62 enclosing arrays the
    // dictionary array sits at depth 62, its dictionaries at 63 and their Values at 64.
    // Hashtables, plain dictionaries and generic dictionary arrays cost a single level, so they
    // fit under 63.
    const Case cases[] = {
        // An array of Dictionaries costs two levels: its dictionaries at d + 1, their Values at d + 2.
        {"dictionary array", Value(std::vector<Dictionary>{dict({{1, Value()}})}), 62},
        // An empty dictionary in such an array holds no Value, so nothing reaches the limit.
        {"dictionary array, empty dictionary", Value(std::vector<Dictionary>{Dictionary{}}), 64},
        {"hashtable", test::table({{Value(), Value()}}), 63},
        {"generic dictionary array",
         Value(std::vector<GenericDictionary>{GenericDictionary{{}, {{Value(), Value()}}}}), 63},
        {"dictionary", Value(dict({{1, Value()}})), 63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ok = test::encode_value(codec, test::nest_in_arrays(c.inner, c.max_levels));
        ASSERT_TRUE(ok);
        EXPECT_TRUE(test::decode_value(codec, *ok).value);
        // For the row with 64 levels, one more array would put the container itself at depth 65,
        // which fails whatever it holds and says nothing about its own cost.
        if (c.max_levels < 64) {
            EXPECT_FALSE(test::encode_value(codec, test::nest_in_arrays(c.inner, c.max_levels + 1)));
        }
    }
}

TEST(IPCBinaryValues, FailedEncodingOfAMessageReturnsOnlyTheError) {
    IPCBinaryProtocol codec;
    // A generic message's Value starts at depth 0, so the innermost one here is at 65. The event
    // parameter below starts at 1 and reaches the same depth with only 64 arrays.
    auto r = codec.serialize_message(message(GenericValueMessage{test::nest_in_arrays(Value(), 65)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{7, "Nesting too deep"}));
    // Message parameters sit at depth 1, so a parameter gets one level less than a generic value.
    auto param =
        codec.serialize_message(message(EventMessage{0, dict({{1, test::nest_in_arrays(Value(), 64)}})}));
    ASSERT_FALSE(param);
    EXPECT_TRUE(
        codec.serialize_message(message(EventMessage{0, dict({{1, test::nest_in_arrays(Value(), 63)}})})));
}

TEST(IPCBinaryProtocolInterface, TypeAndRefusedKeyExchange) {
    IPCBinaryProtocol codec;
    EXPECT_EQ(codec.protocol_type(), 2);
    // All three key exchange calls must return this same error, so a caller gets one answer
    // whichever side of the exchange it is on.
    const Error refused{3, "IPCBinary does not support encryption."};
    auto request = codec.make_key_exchange_request();
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), refused);
    auto response = codec.handle_key_exchange_response(InternalOperationResponseMessage{});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), refused);
    // Passes a request that carries a byte array parameter, unlike the default response above, to
    // show that supplying data does not change the refusal.
    auto answer =
        codec.handle_key_exchange_request(InternalOperationRequestMessage{0, dict({{1, Value(Bytes{2})}})});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), refused);
}

}  // namespace
}  // namespace tavix::ser
