// Every way a BinaryV18 input or Value is refused, as tables: input -> error code and text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "binary_v18_test_util.hpp"
#include "serialization/message.hpp"

namespace tavix::test::v18 {
namespace {

using ser::Error;
using ser::GenericDictionary;
using ser::Message;
using ser::RawCustomValue;

// One row of a decode table, shared by the frame and the value test: bytes that must be refused
// and the error that must come out. The struct only points at its texts, so a string built at run
// time has to outlive the table that refers to it.
struct BadInput {
    const char* hex;
    // In these tables 5 stands for input that ends before a read is complete, 4 for an unknown
    // value type code, and 6 for content that breaks a rule. An init payload of the wrong size is
    // 6 even when it is too short, because its length is checked as a whole.
    uint8_t code;
    // Compared in full, so rewording a message in the codec means changing the rows here as well.
    const char* text;
};

// Expected where the reader takes one byte at a time: type codes, counts and each byte of a
// varint. "09 80" ends here, because 80 has its continuation bit set and promises another byte.
const char* const u8_truncated = "read_u8 truncated";
// Expected where a block of known size is taken at once. "04 01" ends here: a short needs two
// bytes together and only one is left.
const char* const span_truncated = "read_span truncated";

// Frames: header checks, body lengths and trailing bytes of each kind.
TEST(V18DecodeErrors, Frames) {
    // Two header bytes, magic F3 and kind 00, and then 38 zero bytes from the loop, one short of
    // the 39 an init payload must have.
    std::string init38 = "F3 00";
    for (int i = 0; i < 38; ++i)
        init38 += " 00";
    // Two more bytes make 40, one too many, so the size is tested from both sides. Both strings
    // are complete before the table takes their c_str() pointers; appending to one afterwards
    // could leave its row dangling.
    const std::string init40 = init38 + " 00 00";
    // The rows follow the order of the checks: at least two bytes, then the magic, then the kind,
    // then the body. The top bit of the second byte is the encrypted flag, so "F3 8A 00" is kind
    // 0A with the flag set and is refused as a kind before any decryption. In "F3 02 FD 01 05" the
    // operation code is FD, one parameter is announced, its key is 5, and the value's type code is
    // absent. With a count of 00, as in "F3 02 FD 00 00", the body is complete after the count and
    // the last byte is left over.
    const BadInput cases[] = {
        {"", 1, "BinaryV18 packet too short"},
        {"F3", 1, "BinaryV18 packet too short"},
        {"00 02", 2, "BinaryV18 bad magic"},
        {"F4 02 00 00", 2, "BinaryV18 bad magic"},
        {"F3 0A", 3, "unsupported BinaryV18 kind"},
        {"F3 8A 00", 3, "unsupported BinaryV18 kind"},
        {"F3 7F", 3, "unsupported BinaryV18 kind"},
        {init38.c_str(), 6, "init payload must be 39 bytes"},
        {init40.c_str(), 6, "init payload must be 39 bytes"},
        {"F3 00", 6, "init payload must be 39 bytes"},
        {"F3 01 00 00", 6, "InitResponse packet has trailing bytes"},
        {"F3 02", 5, u8_truncated},
        {"F3 02 FD", 5, u8_truncated},
        {"F3 02 FD 01", 5, u8_truncated},
        {"F3 02 FD 01 05", 5, u8_truncated},
        {"F3 02 FD 00 00", 6, "Operation packet has trailing bytes"},
        {"F3 03 FD 05", 5, span_truncated},
        {"F3 03 FD", 5, span_truncated},
        {"F3 03", 5, u8_truncated},
        {"F3 03 FD 00 00", 5, u8_truncated},
        {"F3 03 FD 00 00 09 00", 6, "expected typed string-or-null"},
        {"F3 03 FD 00 00 07 05 61", 5, span_truncated},
        {"F3 03 FD 00 00 08 00 01", 6, "OperationResponse packet has trailing bytes"},
        {"F3 04 01", 5, u8_truncated},
        {"F3 04 01 00 00", 6, "Event packet has trailing bytes"},
        {"F3 05 01", 5, span_truncated},
        {"F3 05 01 00 01 00", 6, "expected typed string-or-null"},
        {"F3 05 01 00 08 00 00", 6, "DisconnectMessage packet has trailing bytes"},
        {"F3 06 00 00 FF", 6, "InternalOperationRequest packet has trailing bytes"},
        {"F3 07 00 00 00 08 00 01", 6, "InternalOperationResponse packet has trailing bytes"},
        {"F3 07 00 00", 5, span_truncated},
        {"F3 08", 5, u8_truncated},
        {"F3 08 0B 05 00", 6, "Message packet has trailing bytes"},
        {"F3 08 16", 4, "unsupported BinaryV18 type code"},
        {"F3 02 01 01 05 16", 4, "unsupported BinaryV18 type code"},
        // An encrypted init or init response is refused before its body is looked at.
        {"F3 81", 6, "init/initresponse marked encrypted"},
        {"F3 80 00", 6, "init/initresponse marked encrypted"},
    };
    for (const BadInput& c : cases) {
        // Adds the input bytes to a failure message, since all rows share one assertion and would
        // otherwise look alike.
        SCOPED_TRACE(c.hex);
        // A new codec for each row, so no key or other state carries over from an earlier frame.
        BinaryV18 codec;
        auto got = codec.deserialize_message(from_hex(c.hex));
        // This must be the fatal form, because error() may only be read when there is no value. A
        // row that decodes by mistake ends the whole test, and the rows after it do not run.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), (Error{c.code, c.text}));
    }
}

// Values: unassigned codes, truncation inside every payload form, malformed varints and headers.
// The huge counts guard against sizing an allocation by a count the input cannot hold.
TEST(V18DecodeErrors, Values) {
    // A varint carries seven bits per byte, so FF FF FF FF 0F is 4294967295, the largest 32-bit
    // count. A fifth byte of 10 would set bit 32 and overflows, while a fifth byte of FF asks for
    // a sixth and is too long. In 64 bits the tenth byte has room for one bit, so 02 overflows.
    // "07 80 80 02" announces 32768 bytes of text and is refused for its length although no text
    // follows, which shows that the limit is checked before the read. "42 09 FF" lacks a byte
    // because nine packed bools need two.
    const BadInput cases[] = {
        {"", 5, u8_truncated},
        {"00", 4, "unsupported BinaryV18 type code"},
        {"01", 4, "unsupported BinaryV18 type code"},
        {"16", 4, "unsupported BinaryV18 type code"},
        {"23", 4, "unsupported BinaryV18 type code"},
        {"3F", 4, "unsupported BinaryV18 type code"},
        {"41", 4, "unsupported BinaryV18 type code"},
        {"48", 4, "unsupported BinaryV18 type code"},
        {"4B", 4, "unsupported BinaryV18 type code"},
        {"52", 4, "unsupported BinaryV18 type code"},
        {"56", 4, "unsupported BinaryV18 type code"},
        {"7F", 4, "unsupported BinaryV18 type code"},
        {"E5", 4, "unsupported BinaryV18 type code"},
        {"FF", 4, "unsupported BinaryV18 type code"},
        {"02", 5, u8_truncated},
        {"03", 5, u8_truncated},
        {"0B", 5, u8_truncated},
        {"0F", 5, u8_truncated},
        {"04 01", 5, span_truncated},
        {"05 00 00 00", 5, span_truncated},
        {"06 00 00 00 00 00 00 00", 5, span_truncated},
        {"0D 01", 5, span_truncated},
        {"12 01", 5, span_truncated},
        {"09", 5, u8_truncated},
        {"09 80", 5, u8_truncated},
        {"09 FF FF FF FF 10", 6, "varuint32 overflow"},
        {"09 FF FF FF FF FF", 6, "varuint32 too long"},
        {"0A FF FF FF FF FF FF FF FF FF 02", 6, "varuint64 overflow"},
        {"0A FF FF FF FF FF FF FF FF FF FF", 6, "varuint64 too long"},
        {"07", 5, u8_truncated},
        {"07 02 61", 5, span_truncated},
        {"07 80 80 02", 6, "string UTF-8 length exceeds 32767"},
        {"07 FF FF FF FF 0F", 6, "string UTF-8 length exceeds 32767"},
        {"42 09 FF", 5, u8_truncated},
        {"42 FF FF FF FF 0F", 5, u8_truncated},
        {"43 FF FF FF FF 0F", 5, span_truncated},
        {"44 FF FF FF FF 0F", 5, span_truncated},
        {"45 02 00 00 C0 3F", 5, span_truncated},
        {"46 FF FF FF FF 0F", 5, span_truncated},
        {"47 FF FF FF FF 0F", 5, u8_truncated},
        {"47 01 80 80 02", 6, "string UTF-8 length exceeds 32767"},
        {"49 FF FF FF FF 0F", 5, u8_truncated},
        {"4A FF FF FF FF 0F 01", 5, u8_truncated},
        {"17 FF FF FF FF 0F", 5, u8_truncated},
        {"40 FF FF FF FF 0F", 5, u8_truncated},
        {"17 01 E5", 4, "unsupported BinaryV18 type code"},
        {"13", 5, u8_truncated},
        {"13 64", 5, u8_truncated},
        {"85 05 01", 5, span_truncated},
        {"85 FF FF FF FF 0F", 5, span_truncated},
        {"53 00", 5, u8_truncated},
        {"53 FF FF FF FF 0F 07", 5, u8_truncated},
        {"53 01 07 02 AA", 5, span_truncated},
        {"14", 5, u8_truncated},
        {"14 00", 5, u8_truncated},
        {"14 02 00 00", 6, "invalid dictionary key type descriptor"},
        {"14 08 00 00", 6, "invalid dictionary key type descriptor"},
        {"14 15 00 00", 6, "invalid dictionary key type descriptor"},
        {"14 00 40 08", 6, "invalid dictionary array type descriptor"},
        {"14 00 40 40", 5, u8_truncated},
        {"14 00 01", 6, "invalid dictionary value type descriptor"},
        {"14 00 08", 6, "invalid dictionary value type descriptor"},
        {"14 00 16", 6, "invalid dictionary value type descriptor"},
        {"14 00 14 02 00", 6, "invalid dictionary key type descriptor"},
        {"14 00 14 03", 5, u8_truncated},
        {"14 03 00", 5, u8_truncated},
        {"14 03 00 01 01", 5, u8_truncated},
        {"14 03 00 FF FF FF FF 0F", 5, u8_truncated},
        {"14 07 09 FF FF FF FF 0F 00", 5, u8_truncated},
        {"14 07 09 01 01 61", 5, u8_truncated},
        {"14 03 04 01 01 05", 5, span_truncated},
        {"15", 5, u8_truncated},
        {"15 01", 5, u8_truncated},
        {"15 01 0B 01", 5, u8_truncated},
        {"15 FF FF FF FF 0F", 5, u8_truncated},
        {"55 01", 5, u8_truncated},
        {"55 FF FF FF FF 0F", 5, u8_truncated},
        {"54", 5, u8_truncated},
        {"54 03 00 FF FF FF FF 0F", 5, u8_truncated},
        {"54 07 00 FF FF FF FF 0F", 5, u8_truncated},
        {"54 02 00 00", 6, "invalid dictionary key type descriptor"},
        {"18", 5, u8_truncated},
        {"18 01", 5, u8_truncated},
        {"19 02 05", 5, span_truncated},
        {"19 02 00 00 09", 6, "expected typed string-or-null"},
        {"19 02 00 00 08", 5, u8_truncated},
        {"1A 01 01 01", 5, u8_truncated},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.hex);
        // Calls the value decoder directly, without magic or kind, so the first byte of a row is
        // the type code itself.
        Decoded got = decode_value(from_hex(c.hex));
        ASSERT_FALSE(got.value);
        EXPECT_EQ(got.value.error(), (Error{c.code, c.text}));
    }
}

// One row of the encode table: a Value that can be built in memory but has no valid wire form,
// with the error that encoding it must give.
struct BadValue {
    // Also becomes the last part of the test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    Value value;
    uint8_t code;
    const char* text;
};

// Parameter names are enough in test output; the Values themselves print as raw bytes.
void PrintTo(const BadValue& c, std::ostream* os) {
    *os << c.name;
}

// A single pair (key, value) under a one-key header whose value descriptor is `value_desc`.
Value typed_pair(const std::string& value_desc, Value v) {
    // The key descriptor 03 and the key byte_v(1) agree, so the value is the only thing left to
    // refuse. For "40 43" the header becomes "03 40 43", a byte key with jagged byte arrays as
    // values. The joined string is a temporary that lives until the call to generic has returned,
    // which is long enough for its c_str().
    return generic(("03 " + value_desc).c_str(), {{byte_v(1), v}});
}

std::vector<BadValue> bad_values() {
    // One character over the limit of 32767; each x is one byte in UTF-8, so characters and bytes
    // count the same.
    const std::string long_text(32768, 'x');
    // An array of dictionaries or custom values writes one header or code for all its elements. An
    // empty one therefore has nothing to write there, and elements that differ cannot be
    // expressed. Decoding "54 07 00 00" does give an empty generic array, so that value can be
    // read but not written back. Under a typed header the Value must hold exactly the declared
    // type: an int is refused for a long and a float for a double, with no conversion. A stored
    // header is parsed again on encoding, which is why a cut-off one reports a read error with
    // code 5.
    return {
        {"string_too_long", str_v(long_text), 6, "string UTF-8 length exceeds 32767"},
        {"string_array_element_too_long", Value(std::vector<std::string>{"a", long_text}), 6,
         "string UTF-8 length exceeds 32767"},
        {"debug_text_too_long", Value(ser::OperationResponseMessage{1, 0, long_text, {}}), 6,
         "string UTF-8 length exceeds 32767"},
        {"null_hashtable", Value(std::shared_ptr<Hashtable>()), 6, "null hashtable pointer"},
        {"null_hashtable_in_array",
         Value(std::vector<std::shared_ptr<Hashtable>>{std::make_shared<Hashtable>(), nullptr}), 6,
         "null hashtable pointer"},
        {"generic_missing_header", generic("", {}), 6, "generic dictionary missing header"},
        {"generic_header_trailing", generic("03 00 05", {}), 6, "dictionary header has trailing bytes"},
        {"generic_header_truncated", generic("03", {}), 5, u8_truncated},
        {"generic_header_bad_key", generic("08 00", {}), 6, "invalid dictionary key type descriptor"},
        {"generic_header_bad_value", generic("03 01", {}), 6, "invalid dictionary value type descriptor"},
        {"nested_generic_header_mismatch", generic("03 14 07 09", {{byte_v(1), generic("07 00", {})}}), 6,
         "generic dictionary header mismatch"},
        {"dictionary_under_other_header", generic("03 14 07 00", {{byte_v(1), Value(Dictionary{})}}), 6,
         "convenience Dictionary only supports Dictionary<byte,object>"},
        {"empty_generic_array", Value(std::vector<GenericDictionary>{}), 6,
         "cannot encode empty exact dictionary array without header"},
        {"generic_array_first_without_header", Value(std::vector<GenericDictionary>{{}, {}}), 6,
         "generic dictionary array element missing header"},
        {"generic_array_mismatched",
         Value(std::vector<GenericDictionary>{{from_hex("07 09"), {}}, {from_hex("07 00"), {}}}), 6,
         "dictionary array elements have mismatched headers"},
        {"generic_array_later_without_header",
         Value(std::vector<GenericDictionary>{{from_hex("07 09"), {}}, {}}), 6,
         "dictionary array elements have mismatched headers"},
        {"empty_custom_array", Value(std::vector<RawCustomValue>{}), 6,
         "cannot encode empty custom type array without custom code"},
        {"mixed_custom_codes", Value(std::vector<RawCustomValue>{{1, {}}, {2, {}}}), 6,
         "custom type array contains mixed custom codes"},
        {"key_mismatch", generic("07 00", {{Value(1), Value()}}), 6, "expected string payload"},
        {"bool_mismatch", typed_pair("02", Value(1)), 6, "expected bool payload"},
        {"byte_mismatch", typed_pair("03", Value(1)), 6, "expected byte payload"},
        {"short_mismatch", typed_pair("04", Value(1)), 6, "expected short payload"},
        {"float_mismatch", typed_pair("05", Value(1.0)), 6, "expected float payload"},
        {"double_mismatch", typed_pair("06", Value(1.0f)), 6, "expected double payload"},
        {"string_mismatch", typed_pair("07", Value()), 6, "expected string payload"},
        {"int_mismatch", typed_pair("09", long_v(1)), 6, "expected int payload"},
        {"long_mismatch", typed_pair("0A", Value(1)), 6, "expected long payload"},
        {"hashtable_mismatch", typed_pair("15", Value()), 6, "expected hashtable payload"},
        {"hashtable_null_payload", typed_pair("15", Value(std::shared_ptr<Hashtable>())), 6,
         "null hashtable pointer"},
        {"object_array_mismatch", typed_pair("17", Value(ser::JaggedArray{})), 6,
         "expected object[] payload"},
        {"bool_array_mismatch", typed_pair("42", Value()), 6, "expected bool[] payload"},
        {"byte_array_mismatch", typed_pair("43", Value()), 6, "expected byte[] payload"},
        {"short_array_mismatch", typed_pair("44", Value()), 6, "expected short[] payload"},
        {"float_array_mismatch", typed_pair("45", Value()), 6, "expected float[] payload"},
        {"double_array_mismatch", typed_pair("46", Value()), 6, "expected double[] payload"},
        {"string_array_mismatch", typed_pair("47", Value()), 6, "expected string[] payload"},
        {"int_array_mismatch", typed_pair("49", Value()), 6, "expected int[] payload"},
        {"long_array_mismatch", typed_pair("4A", Value()), 6, "expected long[] payload"},
        {"hashtable_array_mismatch", typed_pair("55", Value()), 6, "expected Hashtable[] payload"},
        {"jagged_mismatch", typed_pair("40 43", Value(std::vector<Value>{})), 6,
         "expected jagged array payload"},
        {"dictionary_mismatch", typed_pair("14 03 00", Value()), 6, "expected dictionary payload"},
    };
}

// Adds nothing to the base class; it exists to give each row a test of its own, so one failing row
// does not hide the others as it does in the decode loops.
class V18EncodeErrors : public ::testing::TestWithParam<BadValue> {};

TEST_P(V18EncodeErrors, Refused) {
    const BadValue& c = GetParam();
    // Only the result is examined, so the test makes no claim about bytes written before the
    // refusal.
    auto got = encode_value(c.value);
    ASSERT_FALSE(got);
    // Checks code and text together, because many rows share code 6 and only the text shows which
    // rule refused the value.
    EXPECT_EQ(got.error(), (Error{c.code, c.text}));
}

// The rows are built when the tests are registered, before any of them runs. The lambda puts the
// row's name in place of an index, giving for example
// Values/V18EncodeErrors.Refused/null_hashtable, which can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Values, V18EncodeErrors, ::testing::ValuesIn(bad_values()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavix::test::v18
