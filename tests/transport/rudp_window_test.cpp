#include "transport/rudp_window.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace tavix::rudp {
namespace {

using Window = RudpWindow<std::string, 8>;

// Guards against an off-by-one at the window's far edge: base + N - 1 fits, base + N does not.
TEST(RudpWindow, StoreReportsInsideDuplicateAndOutside) {
    struct Case {
        uint32_t base;
        uint32_t seq;
        WindowStore expected;
    };
    const Case cases[] = {
        {1, 1, WindowStore::stored},
        {1, 8, WindowStore::stored},
        {1, 9, WindowStore::outside},
        {1, 0, WindowStore::outside},
        {0xFFFFFFFCu, 2, WindowStore::stored},  // inside across the 32-bit wrap
        {0xFFFFFFFCu, 4, WindowStore::outside},
        {5, 4, WindowStore::outside},
    };
    for (const auto& c : cases) {
        Window w;
        w.advance(c.base);
        EXPECT_EQ(w.store(c.seq, "x"), c.expected) << "base " << c.base << " seq " << c.seq;
        EXPECT_EQ(w.count(), c.expected == WindowStore::stored ? 1u : 0u);
    }
}

// Guards against a duplicate overwriting held data (or failing to when asked to replace).
TEST(RudpWindow, DuplicateKeepsOrReplaces) {
    Window w;
    ASSERT_EQ(w.store(3, "first"), WindowStore::stored);
    EXPECT_EQ(w.store(3, "second"), WindowStore::duplicate);
    EXPECT_EQ(*w.find(3), "first");
    EXPECT_EQ(w.store(3, "third", true), WindowStore::duplicate);
    EXPECT_EQ(*w.find(3), "third");
    EXPECT_EQ(w.count(), 1u);
}

// Guards against advance leaving stale entries behind the base, or dropping ones ahead of it.
TEST(RudpWindow, AdvanceDiscardsOnlyWhatFallsBehind) {
    Window w;
    for (uint32_t s : {6u, 2u, 4u, 1u, 8u}) {
        ASSERT_EQ(w.store(s, std::to_string(s)), WindowStore::stored);
    }
    ASSERT_EQ(w.slots().front().seq, 1u);  // held in sequence order whatever the arrival order
    w.advance(4);
    EXPECT_EQ(w.count(), 3u);
    EXPECT_EQ(w.find(2), nullptr);
    EXPECT_EQ(*w.find(4), "4");
    EXPECT_EQ(w.store(11, "11"), WindowStore::stored);  // the far edge moved with the base
    w.advance(4 + 8);                                   // a jump of a whole window frees all
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(w.base(), 12u);
}

TEST(RudpWindow, RemoveAndTakeOnlyTheHeldSequence) {
    Window w;
    w.store(2, "two");
    EXPECT_FALSE(w.remove(3));
    EXPECT_FALSE(w.take(10).has_value());
    auto v = w.take(2);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "two");
    EXPECT_TRUE(w.empty());
}

// Guards against wrap-around at 2^32 breaking the order of held entries.
TEST(RudpWindow, OrderAcrossWrap) {
    Window w;
    w.advance(0xFFFFFFFEu);
    w.store(1, "b");
    w.store(0xFFFFFFFFu, "a");
    ASSERT_EQ(w.count(), 2u);
    EXPECT_EQ(w.slots()[0].seq, 0xFFFFFFFFu);
    EXPECT_EQ(w.slots()[1].seq, 1u);
    w.advance(0);
    EXPECT_EQ(w.count(), 1u);
    EXPECT_EQ(*w.find(1), "b");
}

// Guards against a burst of stored data keeping its peak memory on an idle connection.
TEST(RudpWindow, EmptyWindowReleasesStorage) {
    RudpWindow<std::string, 512> w;
    for (uint32_t s = 1; s <= 512; ++s) {
        w.store(s, "x");
    }
    EXPECT_GT(w.capacity_bytes(), 0u);
    w.advance(513);
    EXPECT_EQ(w.capacity_bytes(), 0u);
}

// Guards against the held range losing or resurrecting a slot when deliveries take from the
// front and the dead front is reused or compacted away: every operation is checked against a
// plain ordered map of what must be held.
TEST(RudpWindow, MatchesAnOrderedMapUnderFrontHeavyUse) {
    RudpWindow<std::string, 64> w;
    std::map<uint32_t, std::string> model;  // keyed by distance from the base
    std::mt19937 rng(5);
    for (int step = 0; step < 20000; ++step) {
        const uint32_t base = w.base();
        const int op = static_cast<int>(rng() % 10);
        if (op < 5) {
            const uint32_t seq = base + rng() % 70;
            const std::string value = std::to_string(step);
            const WindowStore r = w.store(seq, value);
            const bool inside = seq - base < 64;
            EXPECT_EQ(r, !inside                      ? WindowStore::outside
                         : model.contains(seq - base) ? WindowStore::duplicate
                                                      : WindowStore::stored);
            if (r == WindowStore::stored) {
                model[seq - base] = value;
            }
        } else if (op < 8) {
            // Take the front, as delivery does.
            if (!model.empty()) {
                auto front = model.begin();
                auto got = w.take(base + front->first);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(*got, front->second);
                model.erase(front);
            }
        } else if (op < 9) {
            const uint32_t step_by = rng() % 5;
            std::map<uint32_t, std::string> moved;
            for (auto& [d, v] : model) {
                if (d >= step_by) {
                    moved[d - step_by] = v;
                }
            }
            model = std::move(moved);
            w.advance(base + step_by);
        } else {
            const uint32_t seq = base + rng() % 64;
            EXPECT_EQ(w.remove(seq), model.erase(seq - base) == 1);
        }
        ASSERT_EQ(w.count(), model.size());
        size_t i = 0;
        for (auto& [d, v] : model) {
            ASSERT_EQ(w.slots()[i].seq, w.base() + d);
            ASSERT_EQ(w.slots()[i].value, v);
            ++i;
        }
    }
}

}  // namespace
}  // namespace tavix::rudp
