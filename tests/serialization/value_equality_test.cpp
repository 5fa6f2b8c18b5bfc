/*
 * Checks operator== on pairs of Values, then ValueHash against fixed figures, then key lookup in a
 * Hashtable, which depends on both. Two helpers build operands that are awkward to write inline:
 * tables with a chosen minimum bucket count and floats with an exact bit pattern. The pair table
 * drives both comparison directions and, for pairs expected equal, the hash check as well. The
 * tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serialization/value.hpp"
#include "support/value_print.hpp"

namespace tavix::ser {
namespace {

// Builds a table by inserting the entries in the order given. A repeated key keeps its first
// value, because emplace does not overwrite.
std::shared_ptr<Hashtable> table_of(std::initializer_list<std::pair<Value, Value>> entries,
                                    std::size_t buckets = 0) {
    auto table = std::make_shared<Hashtable>();
    // Rehashing before the inserts gives the table at least the requested number of buckets, so
    // two tables with equal entries can differ in layout and iteration order. Zero keeps the
    // default layout.
    if (buckets != 0) {
        table->rehash(buckets);
    }
    for (const auto& [k, v] : entries) {
        table->emplace(k, v);
    }
    return table;
}

// Goes through the bit pattern because a NaN payload such as 0x7fc00001 cannot be written as an
// ordinary float literal.
Value float_bits(uint32_t bits) {
    return Value{std::bit_cast<float>(bits)};
}

// One pair of operands and the expected verdict. Setting equal to true also demands equal hashes,
// so such a row tests two things.
struct EqualityCase {
    const char* name;
    Value a;
    Value b;
    bool equal;
};

// Equality decides Hashtable key identity and the compare-and-set of room properties; a wrong
// answer merges distinct keys or refuses a matching expected value. Equal Values must hash alike,
// or a table lookup misses an existing key.
TEST(ValueEquality, TableOfCases) {
    // Declared ahead of the cases so that it outlives them: one row holds a Value::ref to this
    // string, not a copy.
    const std::string shared_text(40, 'z');
    auto shared_table = table_of({{Value{1}, Value{2}}});
    // Both operands of the "same tables" row are built from this vector, so they hold the same
    // pointers. Elements of a table array compare by pointer, which is why the row with distinct
    // but equal tables expects false, although a single table compares by content. The nullptr
    // element makes the comparison cope with a null entry.
    std::vector<std::shared_ptr<Hashtable>> tables{shared_table, nullptr};

    // The alternative index is part of a value's identity, also inside containers: 5 as int and 5
    // as long long differ. Floating-point values compare by bits, so 0.0 and -0.0 differ while a
    // NaN equals the same NaN. Insertion order is ignored for Dictionary and Hashtable but counts
    // for the pairs of a GenericDictionary.
    const EqualityCase cases[] = {
        {"null", Value{}, Value{}, true},
        {"int 5 vs long long 5", Value{5}, Value{5LL}, false},
        {"byte 5 vs int 5", Value{static_cast<unsigned char>(5)}, Value{5}, false},
        {"short -1 vs short -1", Value{static_cast<short>(-1)}, Value{static_cast<short>(-1)}, true},
        {"bool true vs false", Value{true}, Value{false}, false},
        {"float NaN equals same bits", float_bits(0x7fc00001), float_bits(0x7fc00001), true},
        {"float NaN payloads differ", float_bits(0x7fc00001), float_bits(0x7fc00002), false},
        {"double 0.0 vs -0.0", Value{0.0}, Value{-0.0}, false},
        {"float 0.0 vs -0.0", Value{0.0f}, Value{-0.0f}, false},
        {"float array with NaN", Value{std::vector<float>{std::bit_cast<float>(0x7fc00000u), 1.0f}},
         Value{std::vector<float>{std::bit_cast<float>(0x7fc00000u), 1.0f}}, true},
        {"double array 0.0 vs -0.0", Value{std::vector<double>{0.0}}, Value{std::vector<double>{-0.0}},
         false},
        {"owning string vs reference to equal string", Value{shared_text}, Value::ref(shared_text), true},
        {"strings of different length", Value{"ab"}, Value{std::string("ab\0", 3)}, false},
        {"byte arrays", Value{std::vector<unsigned char>{1, 2}}, Value{std::vector<unsigned char>{1, 2}},
         true},
        {"bool arrays differ in one bit", Value{std::vector<bool>{true, false}},
         Value{std::vector<bool>{true, true}}, false},
        {"int array vs long long array", Value{std::vector<int>{1}}, Value{std::vector<long long>{1}}, false},
        {"string arrays", Value{std::vector<std::string>{"a", ""}}, Value{std::vector<std::string>{"a", ""}},
         true},
        {"value arrays compare element indexes", Value{std::vector<Value>{Value{1}}},
         Value{std::vector<Value>{Value{1LL}}}, false},
        {"jagged array vs value array", Value{JaggedArray{{Value{1}}}}, Value{std::vector<Value>{Value{1}}},
         false},
        {"jagged arrays", Value{JaggedArray{{Value{1}, Value{"x"}}}},
         Value{JaggedArray{{Value{1}, Value{"x"}}}}, true},
        {"dictionaries written in different orders", Value{Dictionary{{7, Value{1}}, {3, Value{"c"}}}},
         Value{Dictionary{{3, Value{"c"}}, {7, Value{1}}}}, true},
        {"dictionary values of different index", Value{Dictionary{{1, Value{1}}}},
         Value{Dictionary{{1, Value{static_cast<short>(1)}}}}, false},
        {"generic dictionary headers differ", Value{GenericDictionary{{1}, {{Value{1}, Value{2}}}}},
         Value{GenericDictionary{{2}, {{Value{1}, Value{2}}}}}, false},
        {"generic dictionary pair order matters",
         Value{GenericDictionary{{}, {{Value{1}, Value{2}}, {Value{3}, Value{4}}}}},
         Value{GenericDictionary{{}, {{Value{3}, Value{4}}, {Value{1}, Value{2}}}}}, false},
        {"tables with same entries, different order and buckets",
         Value{table_of({{Value{"a"}, Value{1}}, {Value{2}, Value{"b"}}})},
         Value{table_of({{Value{2}, Value{"b"}}, {Value{"a"}, Value{1}}}, 1024)}, true},
        {"tables whose mapped values differ in index", Value{table_of({{Value{1}, Value{1}}})},
         Value{table_of({{Value{1}, Value{1LL}}})}, false},
        {"null table vs empty table", Value{std::shared_ptr<Hashtable>{}},
         Value{std::make_shared<Hashtable>()}, false},
        {"null table vs null table", Value{std::shared_ptr<Hashtable>{}}, Value{std::shared_ptr<Hashtable>{}},
         true},
        {"arrays of distinct but equal tables", Value{std::vector{table_of({{Value{1}, Value{2}}})}},
         Value{std::vector{table_of({{Value{1}, Value{2}}})}}, false},
        {"arrays of the same tables", Value{tables}, Value{tables}, true},
        {"custom values differ in code", Value{RawCustomValue{1, {9}}}, Value{RawCustomValue{2, {9}}}, false},
        {"custom arrays", Value{std::vector<RawCustomValue>{{1, {9}}}},
         Value{std::vector<RawCustomValue>{{1, {9}}}}, true},
        {"events", Value{EventMessage{4, {{1, Value{1}}}}}, Value{EventMessage{4, {{1, Value{1}}}}}, true},
        {"requests differ in opcode", Value{OperationRequestMessage{1, {}}},
         Value{OperationRequestMessage{2, {}}}, false},
        {"response absent vs empty debug message", Value{OperationResponseMessage{1, 0, std::nullopt, {}}},
         Value{OperationResponseMessage{1, 0, std::string(), {}}}, false},
        {"responses", Value{OperationResponseMessage{1, -3, "why", {{2, Value{true}}}}},
         Value{OperationResponseMessage{1, -3, "why", {{2, Value{true}}}}}, true},
        {"dictionary arrays", Value{std::vector<Dictionary>{{{1, Value{1}}}}},
         Value{std::vector<Dictionary>{{{1, Value{2}}}}}, false},
        {"generic dictionary arrays", Value{std::vector<GenericDictionary>{{{1}, {}}}},
         Value{std::vector<GenericDictionary>{{{1}, {}}}}, true},
        {"pre-serialized bytes", Value{PreSerializedValue{{1, 2}}}, Value{PreSerializedValue{{1, 2}}}, true},
        {"pre-serialized vs byte array", Value{PreSerializedValue{{1, 2}}},
         Value{std::vector<unsigned char>{1, 2}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // The swapped comparison catches an operator that walks only the left operand's entries or
        // checks only its type.
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
        // The hash check runs one way only, since unequal Values may share a hash: a null table
        // and an empty table are unequal yet hash the same.
        if (c.equal) {
            EXPECT_EQ(ValueHash{}(c.a), ValueHash{}(c.b));
        }
    }
}

// Different alternatives of the same number must not collide by construction.
TEST(ValueHash, SameNumberInDifferentAlternativesHashesDifferently) {
    // The index enters the hash as the seed, 4 for int and 5 for long long, so the same payload of
    // 5 gives different results.
    EXPECT_NE(ValueHash{}(Value{5}), ValueHash{}(Value{5LL}));
    EXPECT_NE(ValueHash{}(Value{static_cast<unsigned char>(5)}), ValueHash{}(Value{5}));
}

// Hash figures worked out by hand from the combine and FNV-1a rules; they pin the sign extension
// of integers, the zero extension of float bits and the per-alternative seed.
TEST(ValueHash, FiguresFromTheRules) {
    struct Case {
        const char* name;
        Value value;
        uint64_t hash;
    };
    // The scalar figures follow seed ^ (payload + 0x9e3779b97f4a7c15 + (seed << 6) + (seed >> 2)),
    // with the alternative index as seed. For bool true, seed and payload are 1: the low digits
    // 7c15 + 1 + 0x40 + 0 give 7c56, and the xor with 1 gives 7c57. For int -1 the seed is 4, and
    // the high half stays 9e3779b9 only because the payload is sign-extended to 64 bits; zero
    // extension would carry into it.
    const Case cases[] = {
        {"null", Value{}, 0x9e3779b97f4a7c15ULL},
        {"bool true", Value{true}, 0x9e3779b97f4a7c57ULL},
        {"int -1 sign-extended", Value{-1}, 0x9e3779b97f4a7d11ULL},
        {"short -1 sign-extended", Value{static_cast<short>(-1)}, 0x9e3779b97f4a7cd7ULL},
        {"float 1.0", Value{1.0f}, 0x9e3779b9beca7d90ULL},
        {"byte array 01 02 03", Value{std::vector<unsigned char>{1, 2, 3}}, 0x6ee1dbd1e677740bULL},
        {"bool array 1 0 1", Value{std::vector<bool>{true, false, true}}, 0x99903fbbbdb3e946ULL},
        {"null table", Value{std::shared_ptr<Hashtable>{}}, 0x9e3779b97f4a814fULL},
        {"empty table", Value{std::make_shared<Hashtable>()}, 0x9e3779b97f4a814fULL},
        {"custom 7 AA", Value{RawCustomValue{7, {0xAA}}}, 0x9d30946d48f57788ULL},
        {"custom array 7 AA", Value{std::vector<RawCustomValue>{{7, {0xAA}}}}, 0x3b680e26c83f757cULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ValueHash{}(c.value), c.hash);
    }
    // Seed 21 is the index of the table alternative and 0 its payload when null or empty, so this
    // matches both table rows above: 7c15 + 0x540 + 5 is 815a, and the xor with 0x15 gives 814f.
    EXPECT_EQ(hash_combine(21, 0), 0x9e3779b97f4a814fULL);
}

// Property tables look keys up with whatever Value the client sent, owning or referencing.
TEST(Hashtable, KeysAreFoundByEqualityNotMode) {
    Hashtable table;
    table.emplace(Value{"score"}, Value{10});
    // 255 as a byte and 255 as an int are separate keys, so neither emplace displaces the other
    // and the size reaches 3.
    table.emplace(Value{static_cast<unsigned char>(255)}, Value{"byte key"});
    table.emplace(Value{255}, Value{"int key"});
    EXPECT_EQ(table.size(), 3u);

    const std::string key = "score";
    // The lookup key only refers to the string, while the stored key owns its text. The find
    // succeeds only if hash and equality both look at the content and ignore ownership.
    auto it = table.find(Value::ref(key));
    // ASSERT ends the test here on a miss, before the iterator is dereferenced.
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->second, Value{10});
    EXPECT_EQ(table.at(Value{255}), Value{"int key"});
    // A second "score" key is refused, which emplace reports as false, and the stored 10 stays.
    EXPECT_FALSE(table.emplace(Value{"score"}, Value{11}).second);
}

}  // namespace
}  // namespace tavix::ser
