#include "support/link_simulator.hpp"

#include <gtest/gtest.h>

namespace tavix::test {
namespace {

std::vector<uint8_t> bytes_of(uint8_t v) {
    return {v};
}

std::vector<uint8_t> run(uint32_t seed, const LinkConditions& c) {
    LinkSimulator link(seed);
    link.set_conditions(c);
    for (uint8_t i = 0; i < 100; ++i) {
        link.send(1, 2, bytes_of(i), i);
    }
    std::vector<uint8_t> got;
    for (auto& d : link.receive(2, 10000)) {
        got.push_back(d.bytes[0]);
    }
    return got;
}

// Guards against a simulator whose runs cannot be reproduced from the seed (soak failures would be
// impossible to replay).
TEST(LinkSimulator, SameSeedSameRun) {
    LinkConditions c{.loss_percent = 20, .duplicate_percent = 10, .reorder_percent = 20};
    EXPECT_EQ(run(7, c), run(7, c));
    EXPECT_NE(run(7, c), run(8, c));
}

// Guards against switches that do nothing: each condition shows in what arrives.
TEST(LinkSimulator, ConditionsShapeDelivery) {
    EXPECT_EQ(run(1, {}).size(), 100u);
    auto lossy = run(1, {.loss_percent = 50});
    EXPECT_LT(lossy.size(), 80u);
    EXPECT_GT(lossy.size(), 20u);
    EXPECT_GT(run(1, {.duplicate_percent = 50}).size(), 120u);
    auto shuffled = run(1, {.reorder_percent = 50, .reorder_delay_ms = 20});
    EXPECT_EQ(shuffled.size(), 100u);
    EXPECT_FALSE(std::is_sorted(shuffled.begin(), shuffled.end()));
}

// Guards against datagrams arriving before their delay, or at the wrong node.
TEST(LinkSimulator, DelayAndDirection) {
    LinkSimulator link(3);
    link.set_conditions(1, 2, {.delay_ms = 50});
    link.set_conditions(2, 1, {.send_failure_percent = 100});
    EXPECT_TRUE(link.send(1, 2, bytes_of(9), 100));
    EXPECT_FALSE(link.send(2, 1, bytes_of(8), 100));
    EXPECT_TRUE(link.receive(2, 149).empty());
    EXPECT_TRUE(link.receive(1, 1000).empty());
    EXPECT_EQ(link.receive(2, 150).size(), 1u);
    EXPECT_EQ(link.counters().failed, 1u);
}

}  // namespace
}  // namespace tavix::test
