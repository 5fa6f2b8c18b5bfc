#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "serialization/value.hpp"
#include "support/value_print.hpp"
#include "tavix/flat_map.hpp"

namespace tavix::ser {
namespace {

std::vector<unsigned char> keys_of(const Dictionary& dict) {
    std::vector<unsigned char> keys;
    for (const auto& [key, value] : dict) {
        keys.push_back(key);
    }
    return keys;
}

// Codecs write parameters in iteration order; an insertion at the wrong place breaks the order
// and every later binary search.
TEST(FlatMap, InsertionsKeepAscendingKeyOrder) {
    Dictionary dict;
    dict[7] = 1;
    dict[3] = 2;
    dict.emplace(5, Value{3});
    dict.try_emplace(255, "last");
    dict.try_emplace(0, 4LL);
    EXPECT_EQ(keys_of(dict), (std::vector<unsigned char>{0, 3, 5, 7, 255}));
    EXPECT_EQ(dict.find(255)->second, Value{"last"});
    EXPECT_EQ(dict.find(4), dict.end());
    EXPECT_EQ(dict.find(200), dict.end());
}

// operator[] is insert-or-overwrite (last write wins), emplace is insert-if-absent (first wins);
// decoders rely on the difference for repeated keys.
TEST(FlatMap, OverwriteAndInsertIfAbsent) {
    Dictionary dict;
    dict[3] = "first";
    dict[3] = "second";
    ASSERT_EQ(dict.size(), 1u);
    EXPECT_EQ(dict.find(3)->second, Value{"second"});

    auto [pos, inserted] = dict.emplace(3, Value{"third"});
    EXPECT_FALSE(inserted);
    EXPECT_EQ(pos->second, Value{"second"});
    EXPECT_EQ(dict.try_emplace(3, "fourth"), Value{"second"});

    dict[9];
    ASSERT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict.find(9)->second.index(), 0u);
}

TEST(FlatMap, EraseMovesTheRestDown) {
    Dictionary dict{{1, Value{1}}, {2, Value{std::string(40, 'b')}}, {3, Value{3}}};
    EXPECT_EQ(dict.erase(2), 1u);
    EXPECT_EQ(dict.erase(2), 0u);
    EXPECT_EQ(keys_of(dict), (std::vector<unsigned char>{1, 3}));
    EXPECT_EQ(dict.find(3)->second, Value{3});
}

// A list with a repeated key keeps one pair per key, the first given, and comes out sorted.
TEST(FlatMap, ConstructionFromListSortsAndKeepsOnePairPerKey) {
    flat_map<std::string, int> by_name{{"b", 2}, {"a", 1}, {"b", 3}, {"c", 4}};
    std::vector<std::pair<std::string, int>> expected{{"a", 1}, {"b", 2}, {"c", 4}};
    EXPECT_EQ(by_name.pairs(), expected);

    flat_map<int, int, std::greater<int>> descending{{1, 1}, {3, 3}, {2, 2}};
    EXPECT_EQ(descending.begin()->first, 3);
    EXPECT_TRUE(descending.contains(2));
    EXPECT_FALSE(descending.contains(4));
}

// Keys are compared as unsigned numbers: 200 sorts after 100, not before 0.
TEST(Dictionary, HoldsAll256KeysInUnsignedOrder) {
    Dictionary dict;
    for (int k = 255; k >= 0; --k) {
        dict[static_cast<unsigned char>(k)] = k;
    }
    ASSERT_EQ(dict.size(), 256u);
    int expected = 0;
    for (const auto& [key, value] : dict) {
        EXPECT_EQ(key, expected);
        EXPECT_EQ(value, Value{expected});
        ++expected;
    }
}

TEST(Dictionary, MissingKeyReadsAsTheSharedNull) {
    Dictionary empty;
    EXPECT_EQ(&empty.get_or_null(0), &null_value);

    Dictionary almost_full;
    for (int k = 0; k < 255; ++k) {
        almost_full[static_cast<unsigned char>(k)] = k;
    }
    EXPECT_EQ(&almost_full.get_or_null(255), &null_value);
    EXPECT_EQ(almost_full.get_or_null(254), Value{254});
    EXPECT_EQ(null_value.index(), 0u);
    EXPECT_TRUE(null_value.owns());
}

// Copying parameters copies owning entries deeply and referencing entries as references.
TEST(Dictionary, CopyKeepsEachEntrysMode) {
    std::string payload(64, 'p');
    Dictionary dict;
    dict[1] = std::string(64, 'o');
    dict[2] = Value::ref(payload);
    Dictionary copy = dict;
    EXPECT_NE(&copy.find(1)->second.get<8>(), &dict.find(1)->second.get<8>());
    EXPECT_EQ(&copy.find(2)->second.get<8>(), &payload);
    EXPECT_EQ(copy, dict);
}

}  // namespace
}  // namespace tavix::ser
