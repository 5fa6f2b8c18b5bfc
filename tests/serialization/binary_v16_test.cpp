/*
 * Pins the byte format of the BinaryV16 codec, for whole messages and for single values, through
 * tables of named cases. Golden tables pair a value with its hex bytes, while separate tables hold
 * forms that are read but written differently, malformed input with the exact error, and values
 * the encoder must refuse. Messages go through serialize_message and deserialize_message, single
 * values through the encode_value and decode_value helpers, which also expose the starting depth
 * and the bytes consumed. A fresh codec has no shared key, so tests that really encrypt first run
 * a key exchange between two codecs.
 */
#include "serialization/binary_v16.hpp"

#include <gtest/gtest.h>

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

// Two header bytes, seven fixed bytes, then the app id padded with zeros to 32: 2 + 7 + 3 + 29 =
// 41 bytes. The fixed bytes come from the default fields of InitMessage, so changing a default
// there changes this string as well.
constexpr const char* kInitAbc =
    "F3 00 01 08 1E 41 06 08 00 61 62 63"
    " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

// Hand-written frames: big-endian numbers, letter markers and u16 counts are pinned here.
std::vector<MessageVector> message_vectors() {
    // These vectors also feed the cut-short test, so a new entry must have no prefix that decodes,
    // unless it is a raw message.
    InitMessage init;
    init.app_id = "abc";
    // The second byte is the kind and equals the message's variant index. Text comes before the
    // parameters and has its own marker: 2A for absent, or 73 with a u16 length. In "response with
    // text", E6 is 230, FF FE is -2, 73 00 01 78 is "x", and 00 00 is the empty parameter count.
    // Absent and empty text stay distinct, as 2A against 73 00 00.
    return {
        {"init response", message(InitResponseMessage{}), "F3 01"},
        {"init", message(init), kInitAbc},
        {"request", message(OperationRequestMessage{253, {}}), "F3 02 FD 00 00"},
        {"response without text", message(OperationResponseMessage{230, -2, std::nullopt, {}}),
         "F3 03 E6 FF FE 2A 00 00"},
        {"response with text", message(OperationResponseMessage{230, -2, std::string("x"), {}}),
         "F3 03 E6 FF FE 73 00 01 78 00 00"},
        {"response with empty text", message(OperationResponseMessage{1, 0, std::string(), {}}),
         "F3 03 01 00 00 73 00 00 00 00"},
        {"event", message(EventMessage{0, dict({{1, Value(5)}})}), "F3 04 00 00 01 01 69 00 00 00 05"},
        {"disconnect", message(DisconnectMessage{-3, std::nullopt, dict({{2, Value(true)}})}),
         "F3 05 FF FD 2A 00 01 02 6F 01"},
        {"disconnect with text", message(DisconnectMessage{1, std::string("ab"), {}}),
         "F3 05 00 01 73 00 02 61 62 00 00"},
        {"internal request", message(InternalOperationRequestMessage{0, dict({{1, Value(Bytes{0xAB})}})}),
         "F3 06 00 00 01 01 78 00 00 00 01 AB"},
        {"internal response", message(InternalOperationResponseMessage{0, 4, std::nullopt, {}}),
         "F3 07 00 00 04 2A 00 00"},
        {"generic null", message(GenericValueMessage{Value()}), "F3 08 2A"},
        {"generic string", message(GenericValueMessage{Value(std::string("ab"))}), "F3 08 73 00 02 61 62"},
        {"raw", message(RawMessage{Bytes{0xAA, 0xBB}}), "F3 09 AA BB"},
        {"empty raw", message(RawMessage{}), "F3 09"},
    };
}

TEST(BinaryV16Messages, GoldenVectorsBothDirections) {
    test::expect_message_vectors(BinaryV16(), message_vectors());
}

TEST(BinaryV16Messages, EveryCutShortFrameIsRefused) {
    // Apart from raw messages, whose body is whatever follows the header, no strict prefix of a
    // valid frame may decode: missing fields must not be filled with defaults.
    BinaryV16 codec;
    // Sizes 0 and 1 lack a full header and give packet_too_short. An init frame cut to 2 up to 40
    // bytes fails its fixed length check, and the other kinds run out of input inside a field,
    // which gives truncated.
    for (const auto& v : message_vectors()) {
        // Index 9 is RawMessage. "F3 09 AA" is itself a complete raw frame, so the prefix rule
        // cannot hold for it.
        if (v.message.index() == 9)
            continue;
        SCOPED_TRACE(v.name);
        const Bytes full = from_hex(v.bytes);
        // The bound leaves out the full size, because the whole frame is valid and would decode.
        for (size_t size = 0; size < full.size(); ++size) {
            auto decoded = codec.deserialize_message(std::span(full).first(size));
            ASSERT_FALSE(decoded) << "prefix of " << size << " bytes decoded";
            const uint8_t code = decoded.error().code;
            EXPECT_TRUE(code == error_code::packet_too_short || code == error_code::truncated ||
                        decoded.error().message == "init payload must be 39 bytes")
                << decoded.error().message;
        }
    }
}

TEST(BinaryV16Messages, InitFieldsArePackedAndCut) {
    // init_b2 is shifted, the major version keeps 3 bits, and the app id is cut at 32 bytes.
    BinaryV16 codec;
    InitMessage init;
    // Shifting left by one drops the top bit: 200 becomes 400, or 0x190, of which the byte 0x90 is
    // kept. Shifting back gives 72, so values above 127 do not survive the round trip.
    init.init_b2 = 200;
    init.init_flag = true;
    // 9 & 7 is 1, stored in bits 4 to 6 as 0x10. With the flag in the top bit (0x80) and the low
    // nibble at 1, the byte becomes 0x91.
    init.client_version_major = 9;
    init.app_id = std::string(40, 'q');
    auto encoded = codec.serialize_message(message(init));
    ASSERT_TRUE(encoded);
    ASSERT_EQ(encoded->size(), 41u);
    // The first nine bytes are the header and the seven fixed bytes; the app id starts right after
    // them.
    EXPECT_EQ(to_hex(Bytes(encoded->begin(), encoded->begin() + 9)),
              to_hex(from_hex("F3 00 01 08 90 91 06 08 00")));
    auto decoded = codec.deserialize_message(*encoded);
    ASSERT_TRUE(decoded);
    const auto& m = decoded->get<0>();
    EXPECT_EQ(m.init_b2, 72);
    EXPECT_TRUE(m.init_flag);
    EXPECT_EQ(m.client_version_major, 1);
    EXPECT_EQ(m.app_id, std::string(32, 'q'));
}

// Each frame here decodes although the encoder would write it differently. For a repeated
// parameter key the first entry wins, so 1 -> 1 followed by 1 -> 2 yields 1. A dictionary held as
// a value does the opposite and keeps the last entry, so the two readers cannot simply share one
// insertion rule.
TEST(BinaryV16Messages, DecoderAcceptsTheLenientForms) {
    struct Case {
        const char* name;
        const char* bytes;
        Message expected;
    };
    const Case cases[] = {
        {"init response with zero byte", "F3 01 00", message(InitResponseMessage{})},
        {"debug marker 00 means absent", "F3 03 E6 FF FE 00 00 00",
         message(OperationResponseMessage{230, -2, std::nullopt, {}})},
        {"disconnect marker 00 means absent", "F3 05 00 01 00 00 00",
         message(DisconnectMessage{1, std::nullopt, {}})},
        {"first occurrence of a parameter key wins", "F3 02 FD 00 02 01 69 00 00 00 01 01 69 00 00 00 02",
         message(OperationRequestMessage{253, dict({{1, Value(1)}})})},
        {"keys arrive out of order", "F3 04 07 00 02 09 2A 03 62 01",
         message(EventMessage{7, dict({{3, Value(static_cast<unsigned char>(1))}, {9, Value()}})})},
    };
    BinaryV16 codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = codec.deserialize_message(from_hex(c.bytes));
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_TRUE(test::same_message(*decoded, c.expected));
    }
}

// One malformed input with the error it must give. The bytes are a whole frame in the message test
// and a bare value, without the F3 header, in the value test.
struct ErrorVector {
    const char* name;
    Bytes bytes;
    uint8_t code;
    const char* text;
};

// The size counts only the zero bytes added after the header, so "F3 00" with 39 gives a frame of
// 41 bytes with an init payload of the right length.
Bytes frame_with_body(const char* header, size_t body_bytes) {
    Bytes out = from_hex(header);
    out.resize(out.size() + body_bytes, 0x00);
    return out;
}

// The expected errors also fix the order of the checks. An encrypted init with a valid length
// fails with code 6, not with the missing key's code 8, so that check runs before the cipher. In
// the second byte 0x80 is the encrypted bit and the low seven bits are the kind: 8A is encrypted
// kind 10, while 7F is kind 127 in clear. Bytes left over after a complete message are an error
// too, with a text that depends on the kind.
TEST(BinaryV16Messages, MalformedFramesFailWithTheirError) {
    const ErrorVector cases[] = {
        {"empty", {}, 1, "packet too short"},
        {"magic only", from_hex("F3"), 1, "packet too short"},
        {"bad magic", from_hex("F2 01"), 2, "bad magic"},
        {"kind 10", from_hex("F3 0A"), 3, "unsupported message kind"},
        {"kind 127", from_hex("F3 7F 00"), 3, "unsupported message kind"},
        // The cipher sees the payload before the kind is checked.
        {"encrypted kind 10 without key", from_hex("F3 8A 01 02"), 8,
         "Decryption disabled: Shared key not derived"},
        {"encrypted init", frame_with_body("F3 80", 39), 6, "init/initresponse marked encrypted"},
        {"encrypted init response", from_hex("F3 81"), 6, "init/initresponse marked encrypted"},
        {"init of 40 bytes", frame_with_body("F3 00", 40), 6, "init payload must be 39 bytes"},
        {"init of 38 bytes", frame_with_body("F3 00", 38), 6, "init payload must be 39 bytes"},
        {"init response with payload", from_hex("F3 01 01"), 6, "initresponse must have no payload"},
        {"init response with two bytes", from_hex("F3 01 00 00"), 6, "initresponse must have no payload"},
        {"request without opcode", from_hex("F3 02"), 5, "read_u8 truncated"},
        {"request with half a count", from_hex("F3 02 FD 00"), 5, "read_span truncated"},
        {"entry without type code", from_hex("F3 02 FD 00 01 05"), 5, "read_u8 truncated"},
        {"entry with unknown code", from_hex("F3 02 FD 00 01 05 41"), 4, "unknown type code"},
        {"request extra byte", from_hex("F3 02 FD 00 00 00"), 6, "operation extra bytes"},
        {"internal request extra byte", from_hex("F3 06 00 00 00 01"), 6, "operation extra bytes"},
        {"response empty", from_hex("F3 03"), 5, "read_u8 truncated"},
        {"response of one byte", from_hex("F3 03 E6"), 5, "read_span truncated"},
        {"response of two bytes", from_hex("F3 03 E6 FF"), 5, "read_span truncated"},
        {"response of three bytes", from_hex("F3 03 E6 FF FE"), 5, "read_u8 truncated"},
        {"response with marker 78", from_hex("F3 03 E6 FF FE 78"), 6, "invalid debug type"},
        {"response text cut short", from_hex("F3 03 E6 FF FE 73 00 05 61"), 5, "read_span truncated"},
        {"response extra byte", from_hex("F3 03 E6 FF FE 2A 00 00 01"), 6, "operation response extra bytes"},
        {"internal response marker", from_hex("F3 07 00 00 00 62"), 6, "invalid debug type"},
        {"event empty", from_hex("F3 04"), 5, "read_u8 truncated"},
        {"event extra byte", from_hex("F3 04 01 00 00 FF"), 6, "event extra bytes"},
        {"disconnect empty", from_hex("F3 05"), 5, "read_span truncated"},
        {"disconnect of one byte", from_hex("F3 05 00"), 5, "read_span truncated"},
        {"disconnect of two bytes", from_hex("F3 05 00 01"), 5, "read_u8 truncated"},
        {"disconnect with marker 78", from_hex("F3 05 00 01 78"), 6, "disconnect invalid message type"},
        {"disconnect extra byte", from_hex("F3 05 00 01 2A 00 00 01"), 6, "disconnect extra bytes"},
        {"generic empty", from_hex("F3 08"), 5, "read_u8 truncated"},
        {"generic extra byte", from_hex("F3 08 2A 00"), 6, "message extra bytes"},
    };
    // One codec serves all cases, so a failed decode must leave nothing behind that changes the
    // result of the next one.
    BinaryV16 codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = codec.deserialize_message(c.bytes);
        ASSERT_FALSE(decoded);
        // Code and text are both compared, so rewording an error message in the codec breaks this
        // table.
        EXPECT_EQ(decoded.error(), (Error{c.code, c.text}));
    }
}

// The flag is passed as true throughout, and this codec has never exchanged keys. Success for the
// first three messages therefore shows that the cipher was not asked at all.
TEST(BinaryV16Messages, EncryptedBitIsClearedForInitAndDisconnect) {
    // Kinds 0, 1 and 5 always go out in clear; they must not fail for want of a key.
    BinaryV16 codec;
    InitMessage init;
    auto init_frame = codec.serialize_message(message(init, true));
    ASSERT_TRUE(init_frame);
    EXPECT_EQ((*init_frame)[1], 0x00);
    auto response_frame = codec.serialize_message(message(InitResponseMessage{}, true));
    ASSERT_TRUE(response_frame);
    EXPECT_EQ(to_hex(*response_frame), to_hex(from_hex("F3 01")));
    auto disconnect_frame = codec.serialize_message(message(DisconnectMessage{1, std::nullopt, {}}, true));
    ASSERT_TRUE(disconnect_frame);
    EXPECT_EQ(to_hex(*disconnect_frame), to_hex(from_hex("F3 05 00 01 2A 00 00")));

    // Every other kind asks the cipher, which has no key yet.
    auto event = codec.serialize_message(message(EventMessage{1, {}}, true));
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error(), (Error{8, "Encryption disabled: Shared key not derived"}));
}

// Two codecs that completed the key exchange, as a client and the server would.
struct KeyedPair {
    BinaryV16 client;
    BinaryV16 server;

    // The order matters: the client creates the request, the server decodes it and answers, and
    // the client then finishes with that answer. The request travels as a real frame and decodes
    // to index 6, an internal operation request, while the answer is handed over as an object. The
    // checks are EXPECT_ macros because gtest's fatal ASSERT_ macros cannot be used in a
    // constructor.
    KeyedPair() {
        auto request_frame = client.make_key_exchange_request();
        EXPECT_TRUE(request_frame);
        auto request = server.deserialize_message(*request_frame);
        EXPECT_TRUE(request);
        auto answer = server.handle_key_exchange_request(request->get<6>());
        EXPECT_TRUE(answer);
        EXPECT_EQ(answer->return_code, 0);
        EXPECT_TRUE(client.handle_key_exchange_response(*answer));
    }
};

TEST(BinaryV16Messages, EncryptedFramesRoundTripThroughTheCipher) {
    KeyedPair keys;
    Message event = message(EventMessage{4, dict({{1, Value(std::string("secret"))}})}, true);
    auto frame = keys.client.serialize_message(event);
    ASSERT_TRUE(frame) << frame.error().message;
    // 0x84 is the encrypted bit 0x80 plus kind 4. The header itself stays in clear, so the
    // receiver can read the kind and the flag before decrypting.
    EXPECT_EQ((*frame)[1], 0x84);
    // The body "04 00 01 01 73 00 06 ..." is 13 bytes: one AES block after padding.
    EXPECT_EQ(frame->size(), 2u + 16u);
    auto decoded = keys.server.deserialize_message(*frame);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_TRUE(test::same_message(*decoded, event));

    // A raw message decrypts to its bytes and keeps the flag.
    auto raw = keys.client.serialize_message(message(RawMessage{Bytes{1, 2, 3}}, true));
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)[1], 0x89);
    auto raw_decoded = keys.server.deserialize_message(*raw);
    ASSERT_TRUE(raw_decoded);
    EXPECT_TRUE(raw_decoded->encrypted);
    EXPECT_EQ(raw_decoded->get<9>().data, (Bytes{1, 2, 3}));
}

TEST(BinaryV16Messages, EncryptedDisconnectIsReportedInClear) {
    // A client may encrypt its disconnect; the server decrypts it and reports it unencrypted.
    KeyedPair keys;
    // serialize_message clears the encrypted bit for a disconnect and so cannot produce this
    // frame. The body is encrypted directly as kind 5 and joined by hand to the header F3 85,
    // where 85 is 0x80 plus 5.
    auto body = keys.client.encrypt_payload(5, true, from_hex("00 01 2A 00 00"));
    ASSERT_TRUE(body);
    Bytes frame = from_hex("F3 85");
    frame.insert(frame.end(), body->begin(), body->end());
    auto decoded = keys.server.deserialize_message(frame);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_TRUE(test::same_message(*decoded, message(DisconnectMessage{1, std::nullopt, {}})));
}

// A value starts with its type code, and containers differ in where they put the codes of their
// contents. A typed array (79) has a u16 count and one shared element code, an object array (7A) a
// code before every element, and a string array (61) no element code. A byte array (78) has a u32
// length instead of a u16 count. Hashtables with several entries are left out because their byte
// order is not fixed.
std::vector<ValueVector> value_vectors() {
    // In a dictionary (44) the two codes after the type describe keys and values. A fixed code is
    // given once and left out of the entries, while 2A, or 00 on the value side, makes each entry
    // carry its own. So 44 62 00 00 01 01 6F 01 reads as byte keys, self-described values, one
    // entry, key 1, value true.
    return {
        {"null", Value(), "2A"},
        {"true", Value(true), "6F 01"},
        {"false", Value(false), "6F 00"},
        {"byte", Value(static_cast<unsigned char>(7)), "62 07"},
        {"short", Value(static_cast<short>(-2)), "6B FF FE"},
        {"int", Value(5), "69 00 00 00 05"},
        {"long long", Value(1LL), "6C 00 00 00 00 00 00 00 01"},
        {"float", Value(1.0f), "66 3F 80 00 00"},
        {"double", Value(1.0), "64 3F F0 00 00 00 00 00 00"},
        {"string", Value(std::string("ab")), "73 00 02 61 62"},
        {"empty string", Value(std::string()), "73 00 00"},
        {"byte array", Value(Bytes{1, 2}), "78 00 00 00 02 01 02"},
        {"int array", Value(std::vector<int>{1}), "79 00 01 69 00 00 00 01"},
        {"bool array", Value(std::vector<bool>{true, false}), "79 00 02 6F 01 00"},
        {"short array", Value(std::vector<short>{-2, 3}), "79 00 02 6B FF FE 00 03"},
        {"long long array", Value(std::vector<long long>{-1}), "79 00 01 6C FF FF FF FF FF FF FF FF"},
        {"float array", Value(std::vector<float>{1.0f}), "79 00 01 66 3F 80 00 00"},
        {"double array", Value(std::vector<double>{1.0}), "79 00 01 64 3F F0 00 00 00 00 00 00"},
        {"empty int array", Value(std::vector<int>{}), "79 00 00 69"},
        {"string array", Value(std::vector<std::string>{"a"}), "61 00 01 00 01 61"},
        {"object array", Value(std::vector<Value>{Value(), Value(5)}), "7A 00 02 2A 69 00 00 00 05"},
        {"dictionary", Value(dict({{1, Value(true)}})), "44 62 00 00 01 01 6F 01"},
        {"generic dictionary", Value(GenericDictionary{{'s', 'i'}, {{Value(std::string("a")), Value(1)}}}),
         "44 73 69 00 01 00 01 61 00 00 00 01"},
        {"dynamic generic dictionary",
         Value(GenericDictionary{{'*', '*'}, {{Value(1), Value(std::string("a"))}, {Value(1), Value()}}}),
         "44 2A 2A 00 02 69 00 00 00 01 73 00 01 61 69 00 00 00 01 2A"},
        // A fixed 'y' side takes any typed array and a fixed 'D' side any dictionary.
        {"typed generic dictionary",
         Value(GenericDictionary{{'y', 'D'}, {{Value(std::vector<int>{1}), Value(Dictionary{})}}}),
         "44 79 44 00 01 00 01 69 00 00 00 01 62 00 00 00"},
        {"hashtable", test::table({{Value(std::string("k")), Value()}}), "68 00 01 73 00 01 6B 2A"},
        {"empty hashtable", test::table({}), "68 00 00"},
        {"custom", Value(RawCustomValue{7, {0xAA}}), "63 07 00 01 AA"},
    };
}

TEST(BinaryV16Values, GoldenVectorsBothDirectionsWithBytesConsumed) {
    test::expect_value_vectors(BinaryV16(), value_vectors());
}

// The result type can differ from what the bytes suggest. A typed array whose element code is 62
// becomes an object array of bytes, and code 00 or 2A means that each element brings its own code.
// An unknown element code passes when the count is 0, since no element has to be read with it. A
// repeated key is settled by the container: the dictionary keeps the last value, the hashtable the
// first.
TEST(BinaryV16Values, ReadOnlyFormsDecodeToTheirValue) {
    // Forms a client may send that the server never writes.
    const ValueVector cases[] = {
        {"zero code is null", Value(), "00"},
        {"n array", Value(std::vector<int>{1}), "6E 00 01 00 00 00 01"},
        {"string elements in a typed array", Value(std::vector<std::string>{"a"}), "79 00 01 73 00 01 61"},
        {"dynamic elements in a typed array", Value(std::vector<Value>{Value(), Value(5)}),
         "79 00 02 2A 2A 69 00 00 00 05"},
        {"zero element code", Value(std::vector<Value>{Value(static_cast<unsigned char>(3))}),
         "79 00 01 00 62 03"},
        {"generic element code",
         Value(
             std::vector<Value>{Value(static_cast<unsigned char>(7)), Value(static_cast<unsigned char>(8))}),
         "79 00 02 62 07 08"},
        {"unknown element code without elements", Value(std::vector<Value>{}), "79 00 00 51"},
        {"last occurrence of a dictionary key wins", Value(dict({{1, Value(2)}})),
         "44 62 2A 00 02 01 69 00 00 00 01 01 69 00 00 00 02"},
        {"byte and zero header reads as a Dictionary", Value(dict({{4, Value()}})), "44 62 00 00 01 04 2A"},
        {"fixed int values",
         Value(GenericDictionary{{'b', 'i'}, {{Value(static_cast<unsigned char>(1)), Value(9)}}}),
         "44 62 69 00 01 01 00 00 00 09"},
        {"first occurrence of a hashtable key wins", test::table({{Value(std::string("k")), Value(1)}}),
         "68 00 02 73 00 01 6B 69 00 00 00 01 73 00 01 6B 69 00 00 00 02"},
    };
    BinaryV16 codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = test::decode_value(codec, from_hex(c.bytes));
        ASSERT_TRUE(decoded.value) << decoded.value.error().message;
        // Without this check a reader that stopped early could still return the right value and
        // leave bytes for whatever is read next.
        EXPECT_EQ(decoded.consumed, from_hex(c.bytes).size());
        EXPECT_TRUE(*decoded.value == c.value);
    }
}

TEST(BinaryV16Values, GenericDictionaryWithByteAndZeroHeaderComesBackAsDictionary) {
    BinaryV16 codec;
    // The header 'b', 0x00 produces the same bytes as a plain Dictionary, so the reader cannot
    // tell them apart and picks Dictionary. Code that stores such a GenericDictionary must not
    // expect that type back after a round trip.
    Value generic(GenericDictionary{{'b', 0x00}, {{Value(static_cast<unsigned char>(2)), Value(true)}}});
    auto encoded = test::encode_value(codec, generic);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(to_hex(*encoded), to_hex(from_hex("44 62 00 00 01 02 6F 01")));
    auto decoded = test::decode_value(codec, *encoded);
    ASSERT_TRUE(decoded.value);
    EXPECT_TRUE(*decoded.value == Value(dict({{2, Value(true)}})));
}

TEST(BinaryV16Values, NullHashtableIsWrittenEmptyAndReadBackAsATable) {
    BinaryV16 codec;
    // A null table pointer does not become the null value 2A. It is written as a hashtable with
    // count 0, so after a round trip null and empty are the same.
    auto encoded = test::encode_value(codec, Value(std::shared_ptr<Hashtable>()));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(to_hex(*encoded), to_hex(from_hex("68 00 00")));
    auto decoded = test::decode_value(codec, *encoded);
    ASSERT_TRUE(decoded.value);
    // Must stay fatal: the next line dereferences the pointer.
    ASSERT_NE(decoded.value->get<21>(), nullptr);
    EXPECT_TRUE(decoded.value->get<21>()->empty());
}

TEST(BinaryV16Values, PreSerializedBytesAreWrittenUnchanged) {
    BinaryV16 codec;
    // The stored bytes must already include the type code, here 69 for an int, because the encoder
    // adds none. Inside an object array they take the place of one complete element: 7A 00 01,
    // then the same five bytes.
    Value pre(PreSerializedValue{from_hex("69 00 00 00 05")});
    auto alone = test::encode_value(codec, pre);
    ASSERT_TRUE(alone);
    EXPECT_EQ(to_hex(*alone), to_hex(from_hex("69 00 00 00 05")));
    auto inside = test::encode_value(codec, Value(std::vector<Value>{pre}));
    ASSERT_TRUE(inside);
    EXPECT_EQ(to_hex(*inside), to_hex(from_hex("7A 00 01 69 00 00 00 05")));
}

TEST(BinaryV16Values, MultiEntryHashtableRoundTrips) {
    // Entry order follows the table's iteration, so the bytes are not pinned; the contents are.
    BinaryV16 codec;
    // One table mixes int, string, byte and int array keys, and its values include another
    // hashtable and a dictionary.
    Value value =
        test::table({{Value(1), Value(std::string("one"))},
                     {Value(std::string("two")), Value(2.0)},
                     {Value(static_cast<unsigned char>(3)), test::table({{Value(1LL), Value(true)}})},
                     {Value(std::vector<int>{4, 4}), Value(dict({{5, Value()}}))}});
    auto encoded = test::encode_value(codec, value);
    ASSERT_TRUE(encoded);
    auto decoded = test::decode_value(codec, *encoded);
    ASSERT_TRUE(decoded.value);
    EXPECT_EQ(decoded.consumed, encoded->size());
    EXPECT_TRUE(*decoded.value == value);
}

struct ValueError {
    const char* name;
    Value value;
    uint8_t code;
    // Owns its text, unlike ErrorVector, because many expected messages are joined at run time and
    // a pointer into such a temporary string would dangle.
    std::string text;
};

// Counts and lengths are tested at 65536, the first number that does not fit a u16 (its maximum is
// 65535). Element types without a wire form are refused even when the array is empty. Fixed
// dictionary sides accept neither null nor a near match: a short where the header says 'i' is a
// mismatch and is not widened to int.
TEST(BinaryV16Values, ValuesTheFormatCannotCarryAreRefused) {
    const std::string too_large = " too large for u16";
    auto big_table = std::make_shared<Hashtable>();
    // The keys must all differ, since emplace ignores a key that is already present and the table
    // would then stay below the limit.
    for (int i = 0; i < 65536; ++i)
        big_table->emplace(Value(i), Value());
    // The pairs are all null to null, which a '*' side can carry, so the count is what gets
    // refused. Repeated keys do not shrink it because the pairs sit in a plain vector.
    GenericDictionary big_generic{{'*', '*'}, std::vector<std::pair<Value, Value>>(65536)};
    const ValueError cases[] = {
        {"jagged array", Value(JaggedArray{}), 6, "unsupported variant member for BinaryV16"},
        {"event value", Value(EventMessage{}), 6, "unsupported variant member for BinaryV16"},
        {"request value", Value(OperationRequestMessage{}), 6, "unsupported variant member for BinaryV16"},
        {"response value", Value(OperationResponseMessage{}), 6, "unsupported variant member for BinaryV16"},
        {"dictionary array", Value(std::vector<Dictionary>{}), 6, "unsupported variant member for BinaryV16"},
        {"generic dictionary array", Value(std::vector<GenericDictionary>{}), 6,
         "unsupported variant member for BinaryV16"},
        {"hashtable array", Value(std::vector<std::shared_ptr<Hashtable>>{}), 6,
         "unsupported variant member for BinaryV16"},
        {"custom array", Value(std::vector<RawCustomValue>{}), 6, "unsupported variant member for BinaryV16"},
        {"nested unsupported", Value(std::vector<Value>{Value(JaggedArray{})}), 6,
         "unsupported variant member for BinaryV16"},
        {"long string", Value(std::string(65536, 'a')), 6, "string length" + too_large},
        {"long string element", Value(std::vector<std::string>{std::string(65536, 'a')}), 6,
         "string length" + too_large},
        {"string array", Value(std::vector<std::string>(65536)), 6, "string[] count" + too_large},
        {"object array", Value(std::vector<Value>(65536)), 6, "object[] count" + too_large},
        {"int array", Value(std::vector<int>(65536)), 6, "generic array count" + too_large},
        {"bool array", Value(std::vector<bool>(65536)), 6, "generic array count" + too_large},
        {"hashtable", Value(big_table), 6, "hashtable count" + too_large},
        {"generic pairs", Value(big_generic), 6, "dictionary count" + too_large},
        {"custom payload", Value(RawCustomValue{1, Bytes(65536)}), 6, "custom payload length" + too_large},
        {"generic header of three bytes", Value(GenericDictionary{{'s', 'i', 'x'}, {}}), 6,
         "v16 generic dictionary header must be 2 bytes"},
        {"generic null key", Value(GenericDictionary{{'s', 'i'}, {{Value(), Value(1)}}}), 6,
         "Cannot serialize null key in typed dictionary"},
        {"generic null value", Value(GenericDictionary{{'s', 'i'}, {{Value(std::string("a")), Value()}}}), 6,
         "Cannot serialize null value in typed dictionary"},
        {"generic key mismatch", Value(GenericDictionary{{'s', 'i'}, {{Value(1), Value(1)}}}), 6,
         "Key type mismatch in typed dictionary"},
        {"generic value mismatch",
         Value(GenericDictionary{{'s', 'i'}, {{Value(std::string("a")), Value(static_cast<short>(1))}}}), 6,
         "Value type mismatch in typed dictionary"},
        // A pre-serialized Value has no type code, so it never matches a fixed side.
        {"pre-serialized on a fixed side",
         Value(
             GenericDictionary{{'i', '*'}, {{Value(PreSerializedValue{from_hex("00 00 00 01")}), Value()}}}),
         6, "Key type mismatch in typed dictionary"},
    };
    BinaryV16 codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = test::encode_value(codec, c.value);
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error(), (Error{c.code, c.text}));
    }
}

TEST(BinaryV16Values, TooLongTextInAMessageFailsTheWholeFrame) {
    BinaryV16 codec;
    // The limit also applies to a message's text field. The caller gets an error instead of a
    // frame, never a frame with shortened text.
    auto r = codec.serialize_message(message(OperationResponseMessage{1, 0, std::string(65536, 'e'), {}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (Error{6, "string length too large for u16"}));
}

TEST(BinaryV16Values, MalformedValuesFailWithTheirError) {
    // The error shows how the contents are read. A typed array of long longs is taken as one
    // block, so 65535 elements of 8 bytes fail at once in read_span. Object arrays, hashtables and
    // dictionaries are read item by item and fail in read_u8 at the first missing type code or
    // key. For example 44 2A 2A FF FF 2A 2A reads one null pair and fails on the second.
    const ErrorVector cases[] = {
        {"unknown code", from_hex("41"), 4, "unknown type code"},
        {"lone bool code", from_hex("6F"), 5, "read_u8 truncated"},
        {"bool of 2", from_hex("6F 02"), 6, "boolean not 0/1"},
        {"int cut short", from_hex("69 00 00"), 5, "read_span truncated"},
        {"bool element of 2", from_hex("79 00 02 6F 01 02"), 6, "boolean array element not 0/1"},
        {"unknown element code", from_hex("79 00 01 51"), 4, "unknown type code"},
        {"typed array without element code", from_hex("79 00 01"), 5, "read_u8 truncated"},
        {"typed array block cut short", from_hex("79 FF FF 6C 00"), 5, "read_span truncated"},
        {"byte array longer than input", from_hex("78 FF FF FF FF 00"), 5, "read_span truncated"},
        {"string longer than input", from_hex("73 00 03 61"), 5, "read_span truncated"},
        {"object array count", from_hex("7A FF FF 2A"), 5, "read_u8 truncated"},
        {"string array count", from_hex("61 FF FF 00 00"), 5, "read_span truncated"},
        {"generic element count", from_hex("79 FF FF 62 01"), 5, "read_u8 truncated"},
        {"dictionary without types", from_hex("44 62"), 5, "read_u8 truncated"},
        {"dictionary count", from_hex("44 62 00 FF FF 01 2A"), 5, "read_u8 truncated"},
        {"generic pair count", from_hex("44 2A 2A FF FF 2A 2A"), 5, "read_u8 truncated"},
        {"fixed unknown type", from_hex("44 51 2A 00 01 00"), 4, "unknown type code"},
        {"hashtable count", from_hex("68 FF FF 2A 2A"), 5, "read_u8 truncated"},
        {"custom without code", from_hex("63"), 5, "read_u8 truncated"},
        {"custom payload cut short", from_hex("63 01 00 02 AA"), 5, "read_span truncated"},
        {"n array cut short", from_hex("6E 00 02 00 00 00 01"), 5, "read_span truncated"},
    };
    BinaryV16 codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = test::decode_value(codec, c.bytes);
        ASSERT_FALSE(decoded.value);
        EXPECT_EQ(decoded.value.error(), (Error{c.code, c.text}));
    }
}

TEST(BinaryV16Values, NestedCountsDoNotReserveBeyondTheInput) {
    // 32 nested arrays each announcing 65535 elements fit in about 100 bytes; reserving for the
    // announced counts would claim hundreds of megabytes before the truncation is found.
    Bytes wire = from_hex("F3 08");
    // 2 + 32 * 3 = 98 bytes. With 32 arrays the innermost element sits exactly at the depth limit,
    // so the input ends in truncation; more levels would run into the depth limit instead.
    for (int i = 0; i < 32; ++i) {
        for (uint8_t b : from_hex("7A FF FF"))
            wire.push_back(b);
    }
    BinaryV16 codec;
    auto decoded = codec.deserialize_message(wire);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), (Error{5, "read_u8 truncated"}));

    // The same with hashtables, each the value of the one around it.
    Bytes tables = from_hex("F3 08");
    // Each table announces 65535 entries and holds a null key, with the next table as its value.
    // The innermost one has a key but no value, and that is where the read fails.
    for (int i = 0; i < 31; ++i) {
        for (uint8_t b : from_hex("68 FF FF 2A"))
            tables.push_back(b);
    }
    auto nested = codec.deserialize_message(tables);
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), (Error{5, "read_u8 truncated"}));
}

// The outermost value is at depth 0 and depth 32 is still allowed. Inside 32 arrays the 5 sits at
// depth 32 and passes; one more array puts it at 33, which is refused.
TEST(BinaryV16Values, DepthLimitIsThirtyTwoOnBothSides) {
    BinaryV16 codec;
    auto ok = test::encode_value(codec, test::nest_in_arrays(Value(5), 32));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(test::decode_value(codec, *ok).value);

    auto too_deep = test::encode_value(codec, test::nest_in_arrays(Value(5), 33));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), (Error{7, "value depth limit"}));

    // Built by hand because the encoder refuses this depth and could not supply the input for the
    // decoder's own check.
    Bytes wire;
    for (int i = 0; i < 33; ++i) {
        for (uint8_t b : from_hex("7A 00 01"))
            wire.push_back(b);
    }
    wire.push_back('*');
    auto decoded = test::decode_value(codec, wire);
    ASSERT_FALSE(decoded.value);
    EXPECT_EQ(decoded.value.error(), (Error{7, "value depth limit"}));
    // Dropping three bytes removes the outermost 7A 00 01, which leaves 32 arrays around the null,
    // and that is accepted.
    EXPECT_TRUE(test::decode_value(codec, std::span(wire).subspan(3)).value);

    // Generic element codes count a level too: the elements sit one deeper than the array.
    EXPECT_FALSE(test::decode_value(codec, from_hex("79 00 01 62 01"), 32).value);
    // The last argument is the starting depth. With no elements nothing reaches depth 33, so the
    // empty array passes where the one above, with a single element, fails.
    EXPECT_TRUE(test::decode_value(codec, from_hex("79 00 00 62"), 32).value);
}

TEST(BinaryV16Values, AsAParameterThirtyOneNestedArraysPass) {
    BinaryV16 codec;
    // A parameter value starts at depth 1, not 0, so a message has room for one array less than a
    // bare value: 31 arrays put the 5 at depth 32, and 32 arrays put it at 33.
    auto ok =
        codec.serialize_message(message(EventMessage{0, dict({{1, test::nest_in_arrays(Value(5), 31)}})}));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(codec.deserialize_message(*ok));
    auto too_deep =
        codec.serialize_message(message(EventMessage{0, dict({{1, test::nest_in_arrays(Value(5), 32)}})}));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), (Error{7, "value depth limit"}));
}

TEST(BinaryV16ProtocolInterface, ProtocolTypeIsOne) {
    BinaryV16 codec;
    EXPECT_EQ(codec.protocol_type(), 1);
    // The factory must return a codec for type 1 that reports the same number back. The null check
    // is fatal because the pointer is used right after it.
    auto made = make_protocol(1, 6);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->protocol_type(), 1);
}

}  // namespace
}  // namespace tavix::ser
