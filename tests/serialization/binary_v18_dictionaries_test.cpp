// Typed dictionaries, hashtables and their arrays: golden vectors by hand from the header grammar
// and the payload forms.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "binary_v18_test_util.hpp"

namespace tavix::test::v18 {
namespace {

using ser::GenericDictionary;

std::vector<Golden> round_trip_vectors() {
    auto two_ints = hashtable_v({{Value(2), Value(0)}, {Value(1), Value(0)}});
    return {
        {"dictionary_empty", Value(Dictionary{}), "14 03 00 00"},
        {"dictionary_one", Value(dict({{1, Value(true)}})), "14 03 00 01 01 1C"},
        {"dictionary_sorted", Value(dict({{9, Value()}, {2, byte_v(1)}})), "14 03 00 02 02 03 01 09 08"},
        {"generic_string_object", generic("07 00", {{str_v(""), Value(0)}}), "14 07 00 01 00 1E"},
        {"generic_string_int", generic("07 09", {{str_v("AB"), Value(5)}}), "14 07 09 01 02 41 42 0A"},
        {"generic_rank3_empty", generic("00 40 40 43", {}), "14 00 40 40 43 00"},
        {"generic_keeps_repeats_in_order", generic("09 03", {{Value(1), byte_v(2)}, {Value(1), byte_v(3)}}),
         "14 09 03 02 02 02 02 03"},
        {"generic_primitives", generic("04 06", {{short_v(-1), Value(1.5)}}),
         "14 04 06 01 FF FF 00 00 00 00 00 00 F8 3F"},
        {"generic_float_long", generic("05 0A", {{Value(1.5f), long_v(-1)}}), "14 05 0A 01 00 00 C0 3F 01"},
        {"generic_object_keys", generic("00 07", {{Value(1), str_v("a")}}), "14 00 07 01 0B 01 01 61"},
        {"generic_byte_array_values", generic("07 43", {{str_v("k"), Value(Bytes{1, 2})}}),
         "14 07 43 01 01 6B 02 01 02"},
        {"generic_bool_array_values", generic("03 42", {{byte_v(1), Value(std::vector<bool>{true, true})}}),
         "14 03 42 01 01 02 03"},
        {"generic_int_array_values", generic("03 49", {{byte_v(1), Value(std::vector<int>{-1})}}),
         "14 03 49 01 01 01 01"},
        {"generic_string_array_values", generic("03 47", {{byte_v(1), Value(std::vector<std::string>{"a"})}}),
         "14 03 47 01 01 01 01 61"},
        {"generic_object_array_values", generic("03 17", {{byte_v(1), Value(std::vector<Value>{Value(1)})}}),
         "14 03 17 01 01 01 0B 01"},
        {"generic_jagged_values",
         generic("03 40 43", {{byte_v(1), Value(ser::JaggedArray{{Value(Bytes{7})}})}}),
         "14 03 40 43 01 01 01 43 01 07"},
        {"generic_hashtable_values",
         generic("07 15", {{str_v("h"), hashtable_v({{byte_v(1), Value(true)}})}}),
         "14 07 15 01 01 68 01 03 01 1C"},
        {"generic_nested_dictionary", generic("07 14 03 00", {{str_v("d"), Value(dict({{1, Value(0)}}))}}),
         "14 07 14 03 00 01 01 64 01 01 1E"},
        {"generic_nested_generic",
         generic("03 14 07 09", {{byte_v(1), generic("07 09", {{str_v("a"), Value(1)}})}}),
         "14 03 14 07 09 01 01 01 01 61 02"},
        {"hashtable_empty", hashtable_v({}), "15 00"},
        {"hashtable_int_keys_in_byte_order", two_ints, "15 02 0B 01 1E 0B 02 1E"},
        {"hashtable_byte_key_before_int_key", hashtable_v({{Value(1), Value()}, {byte_v(1), Value()}}),
         "15 02 03 01 08 0B 01 08"},
        {"hashtable_prefix_key_first", hashtable_v({{str_v("ab"), Value()}, {str_v("a"), Value()}}),
         "15 02 07 01 61 08 07 02 61 62 08"},
        {"dictionary_array", Value(std::vector<Dictionary>{Dictionary{}, dict({{1, Value(5)}})}),
         "54 03 00 02 00 01 01 0B 05"},
        {"dictionary_array_empty", Value(std::vector<Dictionary>{}), "54 03 00 00"},
        {"generic_dictionary_array",
         Value(std::vector<GenericDictionary>{{from_hex("07 09"), {{str_v("a"), Value(1)}}},
                                              {from_hex("07 09"), {}}}),
         "54 07 09 02 01 01 61 02 00"},
    };
}

class V18DictionaryRoundTrip : public ::testing::TestWithParam<Golden> {};

// Guards against a wrong header, payload forms that carry a type code where the descriptor fixes
// the type, hashtable keys in iteration order, and a wrong byte count consumed.
TEST_P(V18DictionaryRoundTrip, EncodesToGoldenAndDecodesBack) {
    expect_round_trip(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Dictionaries, V18DictionaryRoundTrip, ::testing::ValuesIn(round_trip_vectors()),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<Golden> decode_only_vectors() {
    return {
        // The second entry of a repeated Dictionary key wins.
        {"dictionary_repeated_key", Value(dict({{5, Value(7)}})), "14 03 00 02 05 1E 05 0B 07"},
        {"dictionary_unsorted_wire", Value(dict({{1, Value()}, {2, Value()}})), "14 03 00 02 02 08 01 08"},
        // A null key cannot be stored: the entry is dropped, its value still consumed.
        {"hashtable_null_key_dropped", hashtable_v({}), "15 01 08 1E"},
        {"hashtable_repeated_key", hashtable_v({{Value(1), Value(2)}}), "15 02 0B 01 0B 01 0B 01 0B 02"},
        {"generic_dictionary_array_empty", Value(std::vector<GenericDictionary>{}), "54 07 00 00"},
        {"generic_bool_key_payload_nonzero", generic("07 02", {{str_v(""), Value(true)}}),
         "14 07 02 01 00 07"},
        {"nested_dictionary_header_reads_dictionary",
         generic("00 14 03 00", {{Value(), Value(Dictionary{})}}), "14 00 14 03 00 01 08 00"},
    };
}

class V18DictionaryDecodeOnly : public ::testing::TestWithParam<Golden> {};

TEST_P(V18DictionaryDecodeOnly, DecodesToValue) {
    expect_decodes_to(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Dictionaries, V18DictionaryDecodeOnly, ::testing::ValuesIn(decode_only_vectors()),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever order a table iterates in, its bytes are the same.
TEST(V18Hashtable, BytesIndependentOfIterationOrder) {
    auto a = std::make_shared<Hashtable>();
    auto b = std::make_shared<Hashtable>();
    b->rehash(97);
    for (int i = 0; i < 40; ++i)
        (*a)[Value(i)] = Value(i * 3);
    for (int i = 39; i >= 0; --i)
        (*b)[Value(i)] = Value(i * 3);
    auto ea = encode_value(Value(a));
    auto eb = encode_value(Value(b));
    ASSERT_TRUE(ea);
    EXPECT_EQ(ea, eb);
    Decoded back = decode_value(*ea);
    ASSERT_TRUE(back.value);
    EXPECT_TRUE(*back.value == Value(a));
}

// A table nested in a key of another table keeps both levels' bytes intact (the key bytes are
// staged in the output buffer and moved).
TEST(V18Hashtable, NestedTablesInKeysAndValues) {
    Value inner = hashtable_v({{Value(2), str_v("x")}, {Value(1), str_v("y")}});
    Value outer = hashtable_v({{inner, inner}, {Value(0), Value(3)}});
    Bytes prefix = {0xAA};
    BinaryV18 codec;
    ASSERT_TRUE(codec.serialize_value(prefix, outer, 0));
    // The table key (15 ...) sorts before the int key (1E); the inner table is
    // 15 02 0B 01 07 01 79 0B 02 07 01 78 both as key and as value.
    EXPECT_EQ(to_hex(prefix), to_hex(from_hex("AA 15 02 15 02 0B 01 07 01 79 0B 02 07 01 78"
                                              " 15 02 0B 01 07 01 79 0B 02 07 01 78 1E 0B 03")));
}

// Headers: the strict reader refuses bool keys, the stored-header check accepts them.
TEST(V18Dictionary, BoolKeysOnlyInStoredHeaders) {
    Decoded refused = decode_value(from_hex("14 02 00 00"));
    ASSERT_FALSE(refused.value);
    EXPECT_EQ(refused.value.error(), (ser::Error{6, "invalid dictionary key type descriptor"}));

    auto written = encode_value(generic("02 00", {{Value(true), Value()}}));
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(to_hex(*written), to_hex(from_hex("14 02 00 01 01 08")));
}

// Parsed descriptors: rank, nested headers and the bytes collected.
TEST(V18Dictionary, ParsedHeaderDescriptors) {
    const Bytes bytes = from_hex("07 14 09 40 40 49");
    ByteReader reader(bytes);
    auto header = BinaryV18::parse_dictionary_header(reader, true, 0);
    ASSERT_TRUE(header) << header.error().message;
    EXPECT_EQ(reader.position(), bytes.size());
    EXPECT_EQ(header->header, bytes);
    EXPECT_EQ(header->key.kind, BinaryV18::TypeDesc::primitive);
    EXPECT_EQ(header->key.code, 7);
    const auto& nested = header->value;
    ASSERT_EQ(nested.kind, BinaryV18::TypeDesc::dictionary);
    EXPECT_EQ(nested.header, from_hex("09 40 40 49"));
    ASSERT_TRUE(nested.key && nested.value);
    EXPECT_EQ(nested.key->code, 9);
    EXPECT_EQ(nested.value->kind, BinaryV18::TypeDesc::array);
    EXPECT_EQ(nested.value->code, 0x49);
    EXPECT_EQ(nested.value->rank, 3u);
}

}  // namespace
}  // namespace tavix::test::v18
