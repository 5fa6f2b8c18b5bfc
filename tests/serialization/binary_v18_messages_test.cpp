// Whole BinaryV18 frames: header, the ten message bodies, the 39-byte init body and the
// parameter table, as golden vectors written out by hand.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "binary_v18_test_util.hpp"
#include "serialization/message.hpp"

namespace tavix::test::v18 {
namespace {

using ser::Message;

ser::Result<Bytes> encode_message(const Message& m) {
    BinaryV18 codec;
    return codec.serialize_message(m);
}

ser::Result<Message> decode_message(const Bytes& frame) {
    BinaryV18 codec;
    return codec.deserialize_message(frame);
}

std::string zeros(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += " 00";
    return s;
}

struct GoldenFrame {
    const char* name;
    Message message;
    std::string hex;
};

// Parameter names are enough in test output; the Values themselves print as raw bytes.
void PrintTo(const GoldenFrame& c, std::ostream* os) {
    *os << c.name;
}

std::vector<GoldenFrame> frame_vectors() {
    ser::InitMessage init;
    init.app_id = "abc";
    ser::OperationResponseMessage response{2, -2, std::string("x"), {}};
    ser::DisconnectMessage disconnect_empty{1, std::string(""), {}};
    ser::DisconnectMessage disconnect_absent{1, std::nullopt, dict({{3, Value(true)}})};
    return {
        {"init", Message(init), "F3 00 01 08 1E 41 06 08 00 61 62 63" + zeros(29)},
        {"init_response", Message(ser::InitResponseMessage{}), "F3 01 00"},
        {"operation_request_empty", Message(ser::OperationRequestMessage{253, {}}), "F3 02 FD 00"},
        {"operation_request",
         Message(ser::OperationRequestMessage{10, dict({{7, str_v("x")}, {1, Value(5)}})}),
         "F3 02 0A 02 01 0B 05 07 07 01 78"},
        {"operation_response", Message(response), "F3 03 02 FE FF 07 01 78 00"},
        {"event", Message(ser::EventMessage{5, dict({{2, Value(true)}})}), "F3 04 05 01 02 1C"},
        {"disconnect_empty_text", Message(disconnect_empty), "F3 05 01 00 07 00 00"},
        {"disconnect_no_text", Message(disconnect_absent), "F3 05 01 00 08 01 03 1C"},
        {"internal_request",
         Message(ser::InternalOperationRequestMessage{0, dict({{1, Value(Bytes{1, 2})}})}),
         "F3 06 00 01 01 43 02 01 02"},
        {"internal_response", Message(ser::InternalOperationResponseMessage{0, 0, std::nullopt, {}}),
         "F3 07 00 00 00 08 00"},
        {"generic_value", Message(ser::GenericValueMessage{Value(5)}), "F3 08 0B 05"},
        {"raw", Message(ser::RawMessage{{0xAA, 0xBB}}), "F3 09 AA BB"},
        {"raw_empty", Message(ser::RawMessage{}), "F3 09"},
    };
}

class V18Frame : public ::testing::TestWithParam<GoldenFrame> {};

// Guards against wrong header bytes, field order, byte order and string-or-null forms.
TEST_P(V18Frame, EncodesToGoldenAndDecodesBack) {
    const GoldenFrame& g = GetParam();
    const Bytes expected = from_hex(g.hex);
    auto encoded = encode_message(g.message);
    ASSERT_TRUE(encoded) << encoded.error().message;
    EXPECT_EQ(to_hex(*encoded), to_hex(expected));

    auto decoded = decode_message(expected);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->index(), g.message.index());
    EXPECT_FALSE(decoded->encrypted);
    // Re-encoding what was read gives the same frame: every field came back.
    auto again = encode_message(*decoded);
    ASSERT_TRUE(again);
    EXPECT_EQ(to_hex(*again), to_hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Frames, V18Frame, ::testing::ValuesIn(frame_vectors()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(V18Messages, InitFieldsReadBack) {
    auto decoded = decode_message(from_hex("F3 00 01 08 1E 41 06 08 00 61 62 63" + zeros(29)));
    ASSERT_TRUE(decoded);
    const auto& init = decoded->get<0>();
    ser::InitMessage expected;
    expected.app_id = "abc";
    EXPECT_EQ(init, expected);
}

// The packed init bits lose what does not fit and keep the rest.
TEST(V18Messages, InitPackedFieldsTruncate) {
    ser::InitMessage init;
    init.init_b2 = 200;
    init.init_flag = true;
    init.client_version_major = 9;
    init.client_version_minor = 0x1F;
    init.app_id = std::string(40, 'q');
    auto encoded = encode_message(Message(init));
    ASSERT_TRUE(encoded);
    ASSERT_EQ(encoded->size(), 41u);
    EXPECT_EQ((*encoded)[4], 0x90);
    EXPECT_EQ((*encoded)[5], 0x80 | 0x10 | 0x0F);
    auto decoded = decode_message(*encoded);
    ASSERT_TRUE(decoded);
    const auto& back = decoded->get<0>();
    EXPECT_EQ(back.init_b2, 72);
    EXPECT_TRUE(back.init_flag);
    EXPECT_EQ(back.client_version_major, 1);
    EXPECT_EQ(back.client_version_minor, 15);
    EXPECT_EQ(back.app_id, std::string(32, 'q'));
}

// An app id field without a terminating zero is taken whole; byte 6 is ignored when read.
TEST(V18Messages, InitAppIdWithoutZero) {
    std::string hex = "F3 00 01 06 00 00 00 00 5A";
    for (int i = 0; i < 32; ++i)
        hex += " 41";
    auto decoded = decode_message(from_hex(hex));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->get<0>().app_id, std::string(32, 'A'));
    EXPECT_EQ(decoded->get<0>().protocol_minor, 6);
}

TEST(V18Messages, InitResponseAcceptsEmptyOrOneByte) {
    for (const char* hex : {"F3 01", "F3 01 00", "F3 01 7F"}) {
        auto decoded = decode_message(from_hex(hex));
        ASSERT_TRUE(decoded) << hex;
        EXPECT_EQ(decoded->index(), 1u);
    }
}

TEST(V18Messages, EmptyTextsTravelDifferently) {
    // An empty debug text goes as null and comes back absent ...
    auto response = encode_message(Message(ser::OperationResponseMessage{1, 0, std::string(""), {}}));
    ASSERT_TRUE(response);
    EXPECT_EQ(to_hex(*response), to_hex(from_hex("F3 03 01 00 00 08 00")));
    auto back = decode_message(*response);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->get<3>().debug_message.has_value());
    // ... while an empty disconnect text stays present.
    auto disconnect = decode_message(from_hex("F3 05 01 00 07 00 00"));
    ASSERT_TRUE(disconnect);
    ASSERT_TRUE(disconnect->get<5>().message.has_value());
    EXPECT_EQ(*disconnect->get<5>().message, "");
}

// A key repeated on the wire keeps its last Value.
TEST(V18Messages, RepeatedParameterKeyLastWins) {
    auto decoded = decode_message(from_hex("F3 02 01 02 05 0B 01 05 0B 02"));
    ASSERT_TRUE(decoded);
    const auto& params = decoded->get<2>().parameters;
    ASSERT_EQ(params.size(), 1u);
    EXPECT_TRUE(params.get_or_null(5) == Value(2));
}

TEST(V18Messages, ParameterCountLimit) {
    Dictionary params;
    for (int k = 0; k < 255; ++k)
        params[static_cast<unsigned char>(k)] = Value();
    auto ok = encode_message(Message(ser::EventMessage{1, params}));
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[3], 0xFF);
    auto back = decode_message(*ok);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<4>().parameters.size(), 255u);

    params[255] = Value();
    auto refused = encode_message(Message(ser::EventMessage{1, params}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ser::Error{6, "parameter count exceeds 255"}));
}

// A failing parameter deep inside a message fails the whole frame, with the value's own error.
TEST(V18Messages, ValueErrorsPassThrough) {
    Value null_table{std::shared_ptr<Hashtable>()};
    auto refused =
        encode_message(Message(ser::OperationRequestMessage{1, dict({{1, Value(1)}, {2, null_table}})}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ser::Error{6, "null hashtable pointer"}));
}

TEST(V18Messages, CodecReportsProtocolTypeZero) {
    BinaryV18 codec;
    EXPECT_EQ(codec.protocol_type(), 0);
}

}  // namespace
}  // namespace tavix::test::v18
