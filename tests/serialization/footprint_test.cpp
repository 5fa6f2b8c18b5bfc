/*
 * Checks the byte and complexity totals that measure_footprint gives for a Value or a bare
 * Hashtable, and the point where the walk stops once a limit is passed. Expected totals are
 * rebuilt from the very object that is measured, because string, vector and bucket capacities
 * belong to that object and differ between libraries. Small helpers build inputs and spell out
 * recurring charges, a table of cases covers many value kinds, and the later tests pin early
 * stops, bare tables, saturating sums and references. A changed charge in the measure needs the
 * same change in the helper formulas and in the literals of the table.
 */
#include "serialization/footprint.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/value_print.hpp"

namespace tavix::ser {
namespace {

// As a limit this cannot be passed: sums saturate here, and only a total above a limit counts as
// exceeded.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Expected figures follow the measure's rules with the capacities of the real objects: the short
// string form of this library, vector capacities and bucket counts are read, never assumed.
const std::size_t kInlineChars = std::string().capacity();

// The capacity leaves out the terminator, so a buffer of capacity 40 is charged 41. Use it only
// for strings longer than kInlineChars, since shorter ones live inside the object and add no
// bytes.
uint64_t heap(const std::string& s) {
    return s.capacity() + 1;
}

// The expected member is a plain function pointer, so a row can only supply a lambda without
// captures; all it needs must come from the Value passed in.
struct FootprintCase {
    const char* name;
    Value value;
    // Given as bytes, then complexity. A total equal to its limit passes: a null costs 96 and 3,
    // so {96, 3} admits it while {95, kMax} does not.
    FootprintLimits limits;
    // Computed from the value once it is in place, since capacities belong to the stored objects.
    Footprint (*expected)(const Value&);
};

Footprint fp(uint64_t bytes, uint64_t complexity, bool exceeded = false) {
    return {bytes, complexity, exceeded};
}

// Gives an empty vector with room for at least n elements, which shows whether unused slots are
// charged. The expected figure reads the capacity back from the stored vector, so it does not
// depend on n surviving the move into the Value.
std::vector<Value> reserved_values(std::size_t n) {
    std::vector<Value> v;
    v.reserve(n);
    return v;
}

// Keys are single bytes, so n must not exceed 256 or later entries overwrite earlier ones. Ints
// own no heap, so an entry costs a flat 104 bytes and 3 complexity: 10 entries give 1040 and 30.
// The charge follows the number of entries, not spare capacity.
Dictionary small_ints(int n) {
    Dictionary d;
    for (int i = 0; i < n; ++i) {
        d[static_cast<unsigned char>(i)] = i;
    }
    return d;
}

// An initializer list only offers const elements, so the Values are copied into the table.
// Capacities must therefore be read from the returned table, not from the arguments.
std::shared_ptr<Hashtable> table_with(std::initializer_list<std::pair<Value, Value>> entries) {
    auto t = std::make_shared<Hashtable>();
    for (const auto& [k, v] : entries) {
        t->emplace(k, v);
    }
    return t;
}

// The 208 per entry already covers both Values of the pair; only heap they own is added by the
// caller. One entry in 8 buckets gives 40 + 64 + 208 = 312.
uint64_t table_bytes(const Hashtable& t) {
    return 40 + 8 * t.bucket_count() + 208 * t.size();
}

// Room limits stop rooms whose properties grow too large; a wrong sum admits or refuses the wrong
// rooms, and a missing early stop lets an oversized client value cost a full walk.
TEST(Footprint, TableOfCases) {
    const FootprintLimits none;
    // A standalone Value starts at 96 bytes and 3 complexity, and containers add to that. Bytes
    // are checked before complexity is added, which is why the null that passes the byte limit
    // reports complexity 0 instead of 3.
    const FootprintCase cases[] = {
        {"null", Value{}, none, [](const Value&) { return fp(96, 3); }},
        {"null past the byte limit", Value{}, {95, kMax}, [](const Value&) { return fp(96, 0, true); }},
        {"null exactly at both limits", Value{}, {96, 3}, [](const Value&) { return fp(96, 3); }},
        {"null past the complexity limit", Value{}, {96, 2}, [](const Value&) { return fp(96, 3, true); }},
        {"double", Value{2.5}, none, [](const Value&) { return fp(96, 3); }},
        {"short string held inside the object", Value{std::string(kInlineChars, 's')}, none,
         [](const Value&) { return fp(96, 3); }},
        {"string one past the inline form", Value{std::string(kInlineChars + 1, 'l')}, none,
         [](const Value& v) { return fp(96 + heap(v.get<8>()), 3); }},
        {"empty value array with reserved slots", Value{reserved_values(4)}, none,
         [](const Value& v) { return fp(96 + 96 * v.get<17>().capacity(), 3); }},
        {"value array of an int and a long string", Value{std::vector<Value>{Value{1}, Value{std::string(40, 'x')}}},
         none,
         [](const Value& v) {
             // The elements' own 96 bytes are already paid for by the array's slots, so the string
             // adds only its heap buffer. Complexity is 3 + 16 for the array and 3 for each of its
             // two elements.
             const auto& a = v.get<17>();
             return fp(96 + 96 * a.capacity() + heap(a[1].get<8>()), 3 + 16 + 3 + 3);
         }},
        {"nested value arrays", Value{std::vector<Value>{Value{std::vector<Value>{Value{1}}}}}, none,
         [](const Value& v) {
             const auto& outer = v.get<17>();
             return fp(96 + 96 * outer.capacity() + 96 * outer[0].get<17>().capacity(), 3 + 16 + 3 + 16 + 3);
         }},
        {"jagged array counts like a value array", Value{JaggedArray{{Value{1}, Value{2}}}}, none,
         [](const Value& v) { return fp(96 + 96 * v.get<18>().elements.capacity(), 3 + 16 + 6); }},
        {"byte array", Value{std::vector<unsigned char>(100)}, none,
         [](const Value& v) { return fp(96 + v.get<9>().capacity(), 3); }},
        {"bool array in 64-bit words", Value{std::vector<bool>(65)}, none,
         [](const Value& v) { return fp(96 + (v.get<10>().capacity() + 63) / 64 * 8, 3); }},
        {"int array", Value{std::vector<int>(10)}, none,
         [](const Value& v) { return fp(96 + 4 * v.get<12>().capacity(), 3); }},
        {"double array", Value{std::vector<double>(3)}, none,
         [](const Value& v) { return fp(96 + 8 * v.get<15>().capacity(), 3); }},
        {"string array", Value{std::vector<std::string>{"a", std::string(30, 'b')}}, none,
         [](const Value& v) {
             // The first string fits the inline form and adds no heap. Strings count 1 complexity
             // apiece here, not the 3 of a Value element, so two of them give 2.
             const auto& a = v.get<16>();
             return fp(96 + 24 * a.capacity() + heap(a[1]), 3 + 16 + 2);
         }},
        {"dictionary of 10 small ints", Value{small_ints(10)}, none,
         [](const Value&) { return fp(96 + 1040, 3 + 16 + 30); }},
        {"dictionary stops before its entries", Value{small_ints(10)}, {kMax, 40},
         [](const Value&) { return fp(96 + 1040, 49, true); }},
        {"dictionary exactly at the complexity limit", Value{small_ints(10)}, {kMax, 49},
         [](const Value&) { return fp(96 + 1040, 49); }},
        {"generic dictionary", Value{GenericDictionary{{1, 2}, {{Value{1}, Value{"k"}}}}}, none,
         [](const Value& v) {
             // A pair is two Values, hence 192 bytes per slot and 6 complexity. The short key
             // string stays inline and adds nothing.
             const auto& g = v.get<20>();
             return fp(96 + g.header.capacity() + 192 * g.pairs.capacity(), 3 + 16 + 6);
         }},
        {"null hashtable pointer", Value{std::shared_ptr<Hashtable>{}}, none, [](const Value&) { return fp(96, 3); }},
        {"empty hashtable", Value{std::make_shared<Hashtable>()}, none,
         [](const Value& v) { return fp(96 + table_bytes(*v.get<21>()), 3 + 16); }},
        {"hashtable with a string entry", Value{table_with({{Value{1}, Value{std::string(40, 'h')}}})}, none,
         [](const Value& v) {
             const auto& t = *v.get<21>();
             return fp(96 + table_bytes(t) + heap(t.begin()->second.get<8>()), 3 + 16 + 22);
         }},
        {"hashtable stops before its entries", Value{table_with({{Value{1}, Value{2}}, {Value{3}, Value{4}}})},
         {kMax, 30},
         [](const Value& v) { return fp(96 + table_bytes(*v.get<21>()), 3 + 16 + 44, true); }},
        {"array of hashtables with a null element",
         Value{std::vector<std::shared_ptr<Hashtable>>{nullptr, std::make_shared<Hashtable>()}}, none,
         [](const Value& v) {
             // Each pointer costs 16 bytes and 1 complexity even when null. Only the live table
             // adds its own bytes and a further 16 complexity.
             const auto& a = v.get<28>();
             return fp(96 + 16 * a.capacity() + table_bytes(*a[1]), 3 + 16 + 2 + 16);
         }},
        {"custom value", Value{RawCustomValue{5, std::vector<unsigned char>(9)}}, none,
         [](const Value& v) { return fp(96 + v.get<22>().payload.capacity(), 3); }},
        {"array of custom values", Value{std::vector<RawCustomValue>{{1, {1, 2}}}}, none,
         [](const Value& v) {
             const auto& a = v.get<29>();
             return fp(96 + 32 * a.capacity() + a[0].payload.capacity(), 3 + 16 + 1);
         }},
        {"array of dictionaries", Value{std::vector<Dictionary>{small_ints(2), Dictionary{}}}, none,
         [](const Value& v) { return fp(96 + 32 * v.get<26>().capacity() + 208, 3 + 16 + 2 + 16 + 6); }},
        {"array of generic dictionaries", Value{std::vector<GenericDictionary>{GenericDictionary{}}}, none,
         [](const Value& v) { return fp(96 + 48 * v.get<27>().capacity(), 3 + 16 + 1); }},
        {"operation response with a long debug text", Value{OperationResponseMessage{1, 0, std::string(40, 'd'), small_ints(1)}},
         none,
         [](const Value& v) { return fp(96 + heap(*v.get<25>().debug_message) + 104, 3 + 16 + 3); }},
        {"event counts its parameters", Value{EventMessage{1, small_ints(2)}}, none,
         [](const Value&) { return fp(96 + 208, 3 + 16 + 6); }},
        {"pre-serialized bytes", Value{PreSerializedValue{std::vector<unsigned char>(7)}}, none,
         [](const Value& v) { return fp(96 + v.get<30>().data.capacity(), 3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Footprint got = measure_footprint(c.value, c.limits);
        // Must read the same object that was measured: a copy may have smaller capacities and
        // would give another total.
        Footprint want = c.expected(c.value);
        EXPECT_EQ(got.bytes, want.bytes);
        EXPECT_EQ(got.complexity, want.complexity);
        EXPECT_EQ(got.measurement_limit_exceeded, want.measurement_limit_exceeded);
    }
}

// The walk ends at the first total that passes, with the totals reached so far: a byte limit that
// the first long string passes leaves the second one unvisited.
TEST(Footprint, StopsExactlyWhenALimitIsPassed) {
    Value v{std::vector<Value>{Value{std::string(100, 'a')}, Value{std::string(200, 'b')}}};
    const auto& a = v.get<17>();
    // Holds the total at the moment the first string is charged, before the second element is
    // reached.
    const uint64_t after_first = 96 + 96 * a.capacity() + heap(a[0].get<8>());
    const uint64_t total = after_first + heap(a[1].get<8>());

    EXPECT_EQ(measure_footprint(v, {total, kMax}), fp(total, 3 + 16 + 6));
    EXPECT_EQ(measure_footprint(v, {total - 1, kMax}), fp(total, 3 + 16 + 6, true));
    // Complexity is 22, not 25, because elements of a value array are charged as they are visited
    // and the second one never is.
    EXPECT_EQ(measure_footprint(v, {after_first - 1, kMax}), fp(after_first, 3 + 16 + 3, true));

    // A nested array whose pre-check fails ends the walk before the outer array's next element.
    Value nested{
        std::vector<Value>{Value{std::vector<Value>{Value{1}, Value{2}}}, Value{std::string(300, 'c')}}};
    const auto& outer = nested.get<17>();
    // The outer array passes its own pre-check with 3 + 16 + 6 = 25. The inner one reaches 22 + 16
    // + 6 = 44, which is over 30; the failed total is reported in full, without the 300-character
    // string's bytes.
    EXPECT_EQ(measure_footprint(nested, {kMax, 30}),
              fp(96 + 96 * outer.capacity() + 96 * outer[0].get<17>().capacity(), 3 + 16 + 3 + 16 + 6, true));
}

TEST(Footprint, HashtableMeasuredByItself) {
    Hashtable empty;
    // A bare table has no enclosing Value, so the base 96 bytes and 3 complexity are absent.
    EXPECT_EQ(measure_footprint(empty, {}), fp(table_bytes(empty), 16));

    Hashtable props;
    for (int i = 0; i < 5; ++i) {
        props.emplace(Value{i}, Value{std::string(50, 'p')});
    }
    uint64_t strings = 0;
    for (const auto& entry : props) {
        strings += heap(entry.second.get<8>());
    }
    // Five entries at 22 plus 16 make 126, the figure that the limit of 100 below refuses.
    EXPECT_EQ(measure_footprint(props, {}), fp(table_bytes(props) + strings, 16 + 5 * 22));
    // The complexity pre-check stops before the entries are visited.
    EXPECT_EQ(measure_footprint(props, {kMax, 100}), fp(table_bytes(props), 16 + 5 * 22, true));
    // Bytes and complexity of the table itself are both added before the check.
    EXPECT_EQ(measure_footprint(props, {10, kMax}), fp(table_bytes(props), 16, true));
}

// A total that wrapped round would read as a tiny footprint and admit anything.
TEST(Footprint, SumsSaturate) {
    struct Case {
        uint64_t a, b, sum, product;
    };
    // Covers a sum that lands exactly on the maximum without overflowing, and a product of 2^64,
    // which would wrap to 0. The zero row matters to an overflow check that divides by an operand.
    const Case cases[] = {
        {kMax, 1, kMax, kMax},
        {kMax - 1, 1, kMax, kMax - 1},
        {uint64_t{1} << 32, uint64_t{1} << 32, uint64_t{1} << 33, kMax},
        {0, kMax, kMax, 0},
        {3, 4, 7, 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
        EXPECT_EQ(saturating_mul(c.a, c.b), c.product);
    }
}

// A referencing Value measures the object it refers to, like an owning one.
TEST(Footprint, ReferencingValueMeasuresTheReferencedObject) {
    Dictionary dict = small_ints(3);
    // The owning copy can be compared directly because dictionary entries are charged by count and
    // these ints own no heap.
    EXPECT_EQ(measure_footprint(Value::ref(dict), {}), measure_footprint(Value{dict}, {}));
}

}  // namespace
}  // namespace tavix::ser
