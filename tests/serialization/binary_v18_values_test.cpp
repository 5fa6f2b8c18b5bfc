// Golden vectors of the BinaryV18 value form, written out by hand from the type code table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "binary_v18_test_util.hpp"

namespace tavix::test::v18 {
namespace {

using ser::EventMessage;
using ser::JaggedArray;
using ser::OperationRequestMessage;
using ser::OperationResponseMessage;
using ser::RawCustomValue;

// Values whose encoding is fixed by the shortest-form rules and which read back equal.
std::vector<Golden> round_trip_vectors() {
    // Encodes as 19, code 02, then -1 as the little-endian short FF FF, the string 07 01 78 and a
    // parameter count of 00.
    OperationResponseMessage response{2, -1, std::string("x"), {}};
    // An absent text leaves a null, 08, in the place where the string would stand.
    OperationResponseMessage response_no_text{2, 0, std::nullopt, {}};
    // Nonzero ints up to 65535 in magnitude put the sign in the type code and the magnitude in one
    // or two little-endian bytes: -256 is 0E 00 01. Beyond that the number is zigzagged, so that
    // small negatives stay short, and written as a varint: 65536 becomes 131072, or 80 80 08, and
    // -65536 becomes 131071, or FF FF 07. Array elements use the zigzag varint at any size, so 64
    // in the int array becomes 128, or 80 01.
    return {
        {"null", Value(), "08"},
        {"true", Value(true), "1C"},
        {"false", Value(false), "1B"},
        {"byte_0", byte_v(0), "22"},
        {"byte_7", byte_v(7), "03 07"},
        {"byte_255", byte_v(255), "03 FF"},
        {"short_0", short_v(0), "1D"},
        {"short_neg2", short_v(-2), "04 FE FF"},
        {"short_min", short_v(-32768), "04 00 80"},
        {"int_0", Value(0), "1E"},
        {"int_1", Value(1), "0B 01"},
        {"int_255", Value(255), "0B FF"},
        {"int_256", Value(256), "0D 00 01"},
        {"int_65535", Value(65535), "0D FF FF"},
        {"int_65536", Value(65536), "09 80 80 08"},
        {"int_neg1", Value(-1), "0C 01"},
        {"int_neg255", Value(-255), "0C FF"},
        {"int_neg256", Value(-256), "0E 00 01"},
        {"int_neg65535", Value(-65535), "0E FF FF"},
        {"int_neg65536", Value(-65536), "09 FF FF 07"},
        {"int_max", Value(std::numeric_limits<int>::max()), "09 FE FF FF FF 0F"},
        {"int_min", Value(std::numeric_limits<int>::min()), "09 FF FF FF FF 0F"},
        {"long_0", long_v(0), "1F"},
        {"long_255", long_v(255), "0F FF"},
        {"long_256", long_v(256), "11 00 01"},
        {"long_neg1", long_v(-1), "10 01"},
        {"long_neg65535", long_v(-65535), "12 FF FF"},
        {"long_neg65536", long_v(-65536), "0A FF FF 07"},
        {"long_65536", long_v(65536), "0A 80 80 08"},
        {"long_2pow32", long_v(4294967296LL), "0A 80 80 80 80 20"},
        {"long_min", long_v(std::numeric_limits<long long>::min()), "0A FF FF FF FF FF FF FF FF FF 01"},
        {"long_max", long_v(std::numeric_limits<long long>::max()), "0A FE FF FF FF FF FF FF FF FF 01"},
        {"float_0", Value(0.0f), "20"},
        {"float_neg0", Value(-0.0f), "05 00 00 00 80"},
        {"float_1_5", Value(1.5f), "05 00 00 C0 3F"},
        {"double_0", Value(0.0), "21"},
        {"double_1_5", Value(1.5), "06 00 00 00 00 00 00 F8 3F"},
        {"double_neg0", Value(-0.0), "06 00 00 00 00 00 00 00 80"},
        {"string_empty", str_v(""), "07 00"},
        {"string_ab", str_v("ab"), "07 02 61 62"},
        {"byte_array", Value(Bytes{1, 2}), "43 02 01 02"},
        {"byte_array_empty", Value(Bytes{}), "43 00"},
        {"bool_array_tft", Value(std::vector<bool>{true, false, true}), "42 03 05"},
        {"bool_array_nine", Value(std::vector<bool>(9, true)), "42 09 FF 01"},
        {"bool_array_empty", Value(std::vector<bool>{}), "42 00"},
        {"short_array", Value(std::vector<short>{1, -1}), "44 02 01 00 FF FF"},
        {"int_array", Value(std::vector<int>{0, -1, 1, 64}), "49 04 00 01 02 80 01"},
        {"long_array", Value(std::vector<long long>{-2, 4294967296LL}), "4A 02 03 80 80 80 80 20"},
        {"float_array", Value(std::vector<float>{1.5f}), "45 01 00 00 C0 3F"},
        {"double_array", Value(std::vector<double>{1.5}), "46 01 00 00 00 00 00 00 F8 3F"},
        {"string_array", Value(std::vector<std::string>{"a", ""}), "47 02 01 61 00"},
        {"object_array", Value(std::vector<Value>{Value(1), Value()}), "17 02 0B 01 08"},
        {"object_array_empty", Value(std::vector<Value>{}), "17 00"},
        {"jagged", Value(JaggedArray{{Value(Bytes{7})}}), "40 01 43 01 07"},
        {"event", Value(EventMessage{3, dict({{1, Value(0)}})}), "1A 03 01 01 1E"},
        {"operation_request", Value(OperationRequestMessage{253, {}}), "18 FD 00"},
        {"operation_response", Value(response), "19 02 FF FF 07 01 78 00"},
        {"operation_response_null_text", Value(response_no_text), "19 02 00 00 08 00"},
        {"custom_inline", Value(RawCustomValue{5, {1, 2}}), "85 02 01 02"},
        {"custom_inline_99", Value(RawCustomValue{99, {}}), "E3 00"},
        {"custom_explicit", Value(RawCustomValue{100, {1, 2}}), "13 64 02 01 02"},
        {"custom_explicit_255", Value(RawCustomValue{255, {}}), "13 FF 00"},
        {"custom_array", Value(std::vector<RawCustomValue>{{7, {0xAA}}, {7, {0xBB, 0xBB}}}),
         "53 02 07 01 AA 02 BB BB"},
    };
}

// Holds no state; as a parameterised fixture it makes each vector a test of its own, so one
// failure does not hide the rest.
class V18RoundTrip : public ::testing::TestWithParam<Golden> {};

// Guards against a wrong type code, a non-shortest integer form, a wrong byte order and a decoder
// that reads the right value but takes the wrong number of bytes.
TEST_P(V18RoundTrip, EncodesToGoldenAndDecodesBack) {
    // The helper decodes the golden bytes, not the encoder's output, so matching mistakes in
    // writer and reader cannot cancel out.
    expect_round_trip(GetParam());
}

// The vector's name becomes part of the test name, so names must be unique within the list and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Values, V18RoundTrip, ::testing::ValuesIn(round_trip_vectors()),
                         [](const auto& info) { return std::string(info.param.name); });

// Forms the reader accepts that the writer never produces.
std::vector<Golden> decode_only_vectors() {
    // These pin down how lenient the reader is. 0D 05 00 spends two bytes on 5, and 07 80 00
    // spreads a zero length over two varint bytes. E4 is 80 plus 100, an inline code the writer
    // would send in explicit form. 53 00 07 still carries an element code after a count of zero,
    // which the empty result cannot keep. In 42 01 FF the count is 1, so just the lowest bit is
    // used.
    return {
        {"bool_code_zero", Value(false), "02 00"},
        {"bool_code_nonzero", Value(true), "02 05"},
        {"byte_code_zero", byte_v(0), "03 00"},
        {"short_code_zero", short_v(0), "04 00 00"},
        {"int_u16_small", Value(5), "0D 05 00"},
        {"int_neg_u16_max", Value(-65535), "0E FF FF"},
        {"int_neg_u8_zero", Value(0), "0C 00"},
        {"long_neg_u8_zero", long_v(0), "10 00"},
        {"long_u16", long_v(5), "11 05 00"},
        {"int_zigzag_small", Value(1), "09 02"},
        {"int_five_byte_varint", Value(std::numeric_limits<int>::min()), "09 FF FF FF FF 0F"},
        {"long_zigzag_small", long_v(-1), "0A 01"},
        {"string_non_minimal_length", str_v(""), "07 80 00"},
        {"custom_inline_100", Value(RawCustomValue{100, {}}), "E4 00"},
        {"custom_explicit_small_code", Value(RawCustomValue{5, {9}}), "13 05 01 09"},
        {"custom_array_empty", Value(std::vector<RawCustomValue>{}), "53 00 07"},
        {"bool_array_high_bits_ignored", Value(std::vector<bool>{true}), "42 01 FF"},
    };
}

class V18DecodeOnly : public ::testing::TestWithParam<Golden> {};

// There is no encoding step here, because writing the value again would give other bytes: 5 read
// from 0D 05 00 would go out as 0B 05.
TEST_P(V18DecodeOnly, DecodesToValue) {
    expect_decodes_to(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Values, V18DecodeOnly, ::testing::ValuesIn(decode_only_vectors()),
                         [](const auto& info) { return std::string(info.param.name); });

// A pre-serialized value is copied out as it stands and reads back as what its bytes hold.
TEST(V18Values, PreSerializedBytesAreWrittenUnchanged) {
    // The held bytes already start with their own type code, 0B for a one-byte int, so the encoder
    // must add neither a code nor a length.
    auto encoded = encode_value(Value(ser::PreSerializedValue{{0x0B, 0x05}}));
    ASSERT_TRUE(encoded);
    EXPECT_EQ(to_hex(*encoded), to_hex(from_hex("0B 05")));
}

// The float +0.0 shortcut must look at the bits: NaN and -0.0 compare equal to or unordered with
// zero and would otherwise be lost.
TEST(V18Values, FloatZeroShortcutIsByBitPattern) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto encoded = encode_value(Value(nan));
    ASSERT_TRUE(encoded);
    // One type code and four raw bytes; the zero shortcut would have given a single byte.
    ASSERT_EQ(encoded->size(), 5u);
    EXPECT_EQ((*encoded)[0], 0x05);
    Decoded decoded = decode_value(*encoded);
    ASSERT_TRUE(decoded.value);
    // Alternative 6 is the float. isnan is used because a NaN never equals itself under the float
    // ==.
    EXPECT_TRUE(std::isnan(*decoded.value->get_if<6>()));
}

// A string at the limit passes and one byte more fails, in both directions.
TEST(V18Values, StringLengthLimit) {
    auto at_limit = encode_value(str_v(std::string(32767, 'x')));
    ASSERT_TRUE(at_limit);
    // 32767 is fifteen one bits, so its length varint is two full groups of seven and a last bit:
    // FF FF 01.
    EXPECT_EQ(to_hex(Bytes(at_limit->begin(), at_limit->begin() + 4)), to_hex(from_hex("07 FF FF 01")));
    Decoded back = decode_value(*at_limit);
    ASSERT_TRUE(back.value);
    EXPECT_EQ(back.value->get_if<8>()->size(), 32767u);

    // The limit counts bytes, and going over it is an error; the string is not cut to fit.
    auto over = encode_value(str_v(std::string(32768, 'x')));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (ser::Error{6, "string UTF-8 length exceeds 32767"}));

    // 80 80 02 is the length 32768. The payload below is supplied in full, so the refusal has to
    // come from the limit and not from running out of input.
    Bytes wire = from_hex("07 80 80 02");
    wire.resize(wire.size() + 32768, 'x');
    Decoded too_long = decode_value(wire);
    ASSERT_FALSE(too_long.value);
    EXPECT_EQ(too_long.value.error(), (ser::Error{6, "string UTF-8 length exceeds 32767"}));
}

// A value that only refers to its alternative is written exactly like an owning one.
TEST(V18Values, ReferencingValueEncodesLikeOwning) {
    // Kept in a named variable because the referencing Value does not own the text, which has to
    // outlive the encoding.
    std::string text = "room";
    Value owning(text);
    Value referencing = Value::ref(text);
    EXPECT_EQ(encode_value(referencing), encode_value(owning));
}

// Varint readers on their own: the widest accepted forms and the first refused ones.
TEST(V18Values, VaruintReaders) {
    // wide chooses the 64-bit reader. value is compared on success only, so the failing rows leave
    // it at 0.
    struct Case {
        const char* hex;
        bool wide;
        uint64_t value;
        const char* error;  // null: success
    };
    // Each byte carries seven bits, so the fifth byte of a 32-bit number has room for bits 28 to
    // 31 and may be at most 0F. 10 there would set bit 32 and overflows, while 80 asks for a sixth
    // byte and is too long. In the 64-bit form the tenth byte holds bit 63 alone, so 01 is its
    // largest value. Input that ends while a continuation bit is set reports the truncated byte
    // read.
    const Case cases[] = {
        {"00", false, 0, nullptr},
        {"7F", false, 127, nullptr},
        {"80 01", false, 128, nullptr},
        {"FF FF FF FF 0F", false, 0xFFFFFFFFu, nullptr},
        {"FF FF FF FF 10", false, 0, "varuint32 overflow"},
        {"FF FF FF FF 80", false, 0, "varuint32 too long"},
        {"FF FF FF FF FF FF FF FF FF 01", true, 0xFFFFFFFFFFFFFFFFull, nullptr},
        {"FF FF FF FF FF FF FF FF FF 02", true, 0, "varuint64 overflow"},
        {"FF FF FF FF FF FF FF FF FF 80", true, 0, "varuint64 too long"},
        {"80", false, 0, "read_u8 truncated"},
        {"FF FF", true, 0, "read_u8 truncated"},
    };
    for (const Case& c : cases) {
        // Adds the row's bytes to any failure message, since all rows run inside one test.
        SCOPED_TRACE(c.hex);
        const Bytes input = from_hex(c.hex);
        ByteReader reader(input);
        // The 32-bit result is widened so both readers share the checks below; map leaves an error
        // untouched.
        ser::Result<uint64_t> got =
            c.wide
                ? BinaryV18::read_varuint64(reader)
                : BinaryV18::read_varuint32(reader).map([](uint32_t v) { return static_cast<uint64_t>(v); });
        if (c.error == nullptr) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, c.value);
            // The reader must stop right after the last varint byte, or whatever follows it would
            // be misread.
            EXPECT_EQ(reader.position(), input.size());
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
        }
    }
    Bytes out;
    // The largest input needs ten bytes: nine groups of seven make 63 bits, and the last byte
    // holds the remaining one. It mirrors the widest form accepted above.
    BinaryV18::write_varuint(out, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(to_hex(out), to_hex(from_hex("FF FF FF FF FF FF FF FF FF 01")));
}

}  // namespace
}  // namespace tavix::test::v18
