/*
 * Pins the exact text the server makes from protocol values: JSON for values and hashtables, hex
 * for bytes, a digit string for interest groups, and percent coding. The larger tests are tables
 * of cases walked by one loop, with SCOPED_TRACE naming the row that failed. Values are first
 * turned into a JSON tree and then passed to dump_json, so the comparisons cover both steps and
 * depend on object keys coming out in sorted order.
 */
#include <gtest/gtest.h>

#include <bitset>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "http_server.hpp"
#include "json_render.hpp"

namespace {

using tavix::ser::Dictionary;
using tavix::ser::Hashtable;
using tavix::ser::Value;

std::shared_ptr<Hashtable> table(std::vector<std::pair<Value, Value>> entries) {
    auto out = std::make_shared<Hashtable>();
    for (auto& [k, v] : entries) {
        (*out)[k] = v;
    }
    return out;
}

// Every alternative of a Value, rendered and dumped compactly.
TEST(JsonRender, EveryValueAlternative) {
    struct Case {
        const char* name;
        Value value;
        std::string json;
    };
    // Key 2 goes in before 10, yet the expected text has "10" first: JSON keys are compared as
    // strings, and '1' sorts before '2'.
    Dictionary dictionary;
    dictionary[2] = Value(true);
    dictionary[10] = Value("x");
    // Some numbers are picked to show lost precision: -9007199254740993 is one past 2^53 in size,
    // so a detour through double would change its last digit, and 0.1f keeps its own rounding
    // error when widened, giving 0.10000000149011612 rather than 0.1. NaN has no JSON form and
    // becomes null.
    const Case cases[] = {
        {"null", Value(), "null"},
        {"bool", Value(true), "true"},
        {"byte", Value(static_cast<unsigned char>(200)), "200"},
        {"int16", Value(static_cast<short>(-5)), "-5"},
        {"int32", Value(-70000), "-70000"},
        {"int64", Value(static_cast<long long>(-9007199254740993LL)), "-9007199254740993"},
        {"float widened", Value(0.1f), "0.10000000149011612"},
        {"double", Value(0.1), "0.1"},
        {"double NaN", Value(std::numeric_limits<double>::quiet_NaN()), "null"},
        {"string", Value("a\"b"), R"("a\"b")"},
        {"non-ASCII string as it is", Value("\xC3\xA9t\xC3\xA9"), "\"\xC3\xA9t\xC3\xA9\""},
        {"byte array", Value(std::vector<unsigned char>{10, 255}), R"("0AFF")"},
        {"empty byte array", Value(std::vector<unsigned char>{}), R"("")"},
        {"bool array", Value(std::vector<bool>{true}), R"("<complex>")"},
        {"int16 array", Value(std::vector<short>{1}), R"("<complex>")"},
        {"int32 array", Value(std::vector<int>{1}), R"("<complex>")"},
        {"int64 array", Value(std::vector<long long>{1}), R"("<complex>")"},
        {"float array", Value(std::vector<float>{1}), R"("<complex>")"},
        {"double array", Value(std::vector<double>{1}), R"("<complex>")"},
        {"string array", Value(std::vector<std::string>{"a", "b"}), R"(["a","b"])"},
        {"value array",
         Value(std::vector<Value>{Value(true), Value("s"), Value(table({{Value(1), Value(2)}}))}),
         R"([true,"s",{"1":2}])"},
        {"jagged array", Value(tavix::ser::JaggedArray{}), R"("<complex>")"},
        {"dictionary keys sort as text", Value(dictionary), R"({"10":"x","2":true})"},
        {"generic dictionary", Value(tavix::ser::GenericDictionary{}), R"("<complex>")"},
        {"hashtable", Value(table({{Value("k"), Value(std::vector<Value>{Value(1)})}})), R"({"k":[1]})"},
        {"empty hashtable", Value(std::make_shared<Hashtable>()), "{}"},
        {"null hashtable", Value(std::shared_ptr<Hashtable>()), "null"},
        {"custom", Value(tavix::ser::RawCustomValue{}), R"("<complex>")"},
        {"event", Value(tavix::ser::EventMessage{}), R"("<complex>")"},
        {"request", Value(tavix::ser::OperationRequestMessage{}), R"("<complex>")"},
        {"response", Value(tavix::ser::OperationResponseMessage{}), R"("<complex>")"},
        {"dictionary array", Value(std::vector<Dictionary>{}), R"("<complex>")"},
        {"generic dictionary array", Value(std::vector<tavix::ser::GenericDictionary>{}), R"("<complex>")"},
        {"hashtable array", Value(std::vector<std::shared_ptr<Hashtable>>{}), R"("<complex>")"},
        {"custom array", Value(std::vector<tavix::ser::RawCustomValue>{}), R"("<complex>")"},
        {"pre-serialized", Value(tavix::ser::PreSerializedValue{}), R"("<complex>")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server::dump_json(server::value_to_json(c.value)), c.json);
    }
    // A referencing Value renders like the owning one.
    std::vector<std::string> texts{"r"};
    const Value reference = Value::ref(texts);
    EXPECT_EQ(server::dump_json(server::value_to_json(reference)), R"(["r"])");
}

// Keys: integers up to 32 bits as decimal text, strings as they are, anything else one shared
// marker; keys of the same text share an entry.
TEST(JsonRender, HashtableKeys) {
    struct Case {
        const char* name;
        std::shared_ptr<Hashtable> table;
        std::string json;
    };
    // The smallest int32 is written as -2147483647 - 1 because 2147483648 does not fit an int; the
    // plain literal would have a wider type and so test an int64 key, which gets the marker. The J
    // in the raw strings is needed since the marker's text contains )", which would end a plain
    // raw string.
    const Case cases[] = {
        {"byte 200", table({{Value(static_cast<unsigned char>(200)), Value(1)}}), R"({"200":1})"},
        {"int16 -5", table({{Value(static_cast<short>(-5)), Value(1)}}), R"({"-5":1})"},
        {"int32 -2147483648", table({{Value(-2147483647 - 1), Value(1)}}), R"({"-2147483648":1})"},
        {"string", table({{Value("k"), Value(1)}}), R"({"k":1})"},
        {"int64", table({{Value(static_cast<long long>(7)), Value(1)}}), R"J({"(complex_key)":1})J"},
        {"bool", table({{Value(true), Value(1)}}), R"J({"(complex_key)":1})J"},
        {"null", table({{Value(), Value(1)}}), R"J({"(complex_key)":1})J"},
        {"double", table({{Value(1.5), Value(1)}}), R"J({"(complex_key)":1})J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server::dump_json(server::hashtable_to_json(*c.table)), c.json);
    }
    // A byte 1, a string "1" and an int 1 all give the text "1", so three entries go in and one
    // comes out. Which of the values remains is left unchecked.
    const auto same_text = table(
        {{Value(static_cast<unsigned char>(1)), Value(1)}, {Value("1"), Value(2)}, {Value(1), Value(3)}});
    const auto rendered = server::hashtable_to_json(*same_text);
    EXPECT_EQ(rendered.size(), 1u);
    EXPECT_TRUE(rendered.contains("1"));
    const auto two_complex = table({{Value(static_cast<long long>(7)), Value(1)}, {Value(true), Value(2)}});
    EXPECT_EQ(server::hashtable_to_json(*two_complex).size(), 1u);
}

// Text that is not UTF-8 comes out with replacement characters, the rest of the answer intact.
TEST(JsonRender, InvalidUtf8IsReplacedNotFatal) {
    auto props = table({{Value("bad\xFF"), Value("x\xFFy")}, {Value("good"), Value("ok")}});
    // By default nlohmann::json throws when it dumps invalid UTF-8, which would lose the whole
    // answer over one property. Here the byte FF in a key and in a value each becomes EF BF BD,
    // the encoding of U+FFFD.
    nlohmann::json answer = {{"props", server::hashtable_to_json(*props)}, {"id", "room"}};
    EXPECT_EQ(server::dump_json(answer),
              "{\"id\":\"room\",\"props\":{\"bad\xEF\xBF\xBD\":\"x\xEF\xBF\xBDy\",\"good\":\"ok\"}}");
}

TEST(JsonRender, InterestGroupsText) {
    struct Case {
        const char* name;
        std::vector<int> groups;
        std::string text;
    };
    // The text has 256 digits with the highest group first, and group 0 reads as set even when it
    // is not in the set. So {1, 3} gives ones for 3, 1 and 0: 252 zeros, then 1011.
    const Case cases[] = {
        {"empty reads as {0}", {}, std::string(255, '0') + "1"},
        {"{0}", {0}, std::string(255, '0') + "1"},
        {"{255}", {255}, "1" + std::string(254, '0') + "1"},
        {"{1, 3}", {1, 3}, std::string(252, '0') + "1011"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::bitset<256> set;
        for (int g : c.groups) {
            set.set(static_cast<std::size_t>(g));
        }
        const auto before = set;
        EXPECT_EQ(server::interest_groups_text(set), c.text);
        EXPECT_EQ(set, before) << "the actor's own set is not changed";
    }
}

TEST(JsonRender, BytesToHex) {
    EXPECT_EQ(server::bytes_to_hex({}), "");
    EXPECT_EQ(server::bytes_to_hex({0x00, 0x0A, 0xFF, 0x7B}), "000AFF7B");
}

// The router's decoding and the batch's encoding are inverse for every byte.
TEST(PercentCoding, DecodeRulesAndRoundTrip) {
    struct Case {
        const char* in;
        std::string out;
    };
    // A percent sign without two hex digits after it stays as it is and decoding goes on with the
    // next character: in %%41 the first sign is kept and the %41 behind it becomes A. The expected
    // text for %00 is built with a length, because a literal would end at the zero byte.
    const Case cases[] = {
        {"a+b", "a b"}, {"%41pps", "Apps"}, {"%2f%2F", "//"}, {"%4", "%4"},
        {"%zz", "%zz"}, {"%", "%"},         {"%%41", "%A"},   {"%00", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(server::percent_decode(c.in), c.out);
    }
    std::string every;
    for (int b = 0; b < 256; ++b) {
        every += static_cast<char>(b);
    }
    EXPECT_EQ(server::percent_decode(server::percent_encode(every)), every);
    // The space has to become %20 and the plus %2B, since decoding reads a bare plus as a space.
    EXPECT_EQ(server::percent_encode("a/b+c%d e"), "a%2Fb%2Bc%25d%20e");
}

}  // namespace
