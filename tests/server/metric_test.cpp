/*
 * Checks the minimum, maximum and average that a Metric reports over a window of recent
 * milliseconds, and how long it keeps samples. Time comes from a fake clock that the tests create
 * before the Metric and move by hand, so sample ages are exact to the nanosecond. The usual path
 * is to add samples, move the clock and compare all three statistics at once through one small
 * record.
 */
#include "metric.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace server {
namespace {

struct Stats {
    std::uint32_t min;
    std::uint32_t max;
    std::uint64_t avg;
    friend bool operator==(const Stats&, const Stats&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Stats& s) {
        return os << "{min " << s.min << " max " << s.max << " avg " << s.avg << "}";
    }
};

Stats stats(const Metric& metric, std::uint32_t window_ms) {
    return {metric.min(window_ms), metric.max(window_ms), metric.avg(window_ms)};
}

TEST(Metric, EmptyAnswersZero) {
    support::FakeClock clock;
    Metric metric;
    // With no samples there is no count to divide by, so the average has to be 0 as well.
    EXPECT_EQ(stats(metric, 0), (Stats{0, 0, 0}));
    EXPECT_EQ(stats(metric, 60000), (Stats{0, 0, 0}));
}

TEST(Metric, StatisticsWithinWindow) {
    support::FakeClock clock;
    Metric metric;
    metric.add(10);
    clock.advance_ms(300);
    metric.add(30);
    clock.advance_ms(300);
    metric.add(20);
    EXPECT_EQ(stats(metric, 1000), (Stats{10, 30, 20}));

    Metric truncated;
    truncated.add(1);
    truncated.add(2);
    EXPECT_EQ(truncated.avg(1000), 1u);
}

// Guards against signed comparison or 32-bit summing: values are unsigned and summed in 64 bits.
TEST(Metric, ValuesCompareAndSumUnsigned) {
    support::FakeClock clock;
    Metric metric;
    metric.add(-1);
    metric.add(5);
    metric.add(-2);
    // The sum is 8589934594, so the truncated average is 2863311531. A 32-bit sum would wrap to 2
    // and average 0.
    EXPECT_EQ(stats(metric, 10), (Stats{5, 4294967295u, (4294967295ull + 5 + 4294967294ull) / 3}));
}

// Guards the whole-millisecond window rule and that older samples are cut off, newest first.
TEST(Metric, WindowMembershipByWholeMilliseconds) {
    support::FakeClock clock;
    Metric metric;
    metric.add(100);
    clock.advance_ms(500);
    metric.add(7);
    clock.advance_ns(999'999);
    // An age of 0.999999 ms counts as 0 whole milliseconds, so window 0 still takes the 7.
    EXPECT_EQ(stats(metric, 0), (Stats{7, 7, 7}));
    clock.advance_ns(1);
    EXPECT_EQ(stats(metric, 0), (Stats{0, 0, 0}));
    EXPECT_EQ(stats(metric, 1), (Stats{7, 7, 7}));
    EXPECT_EQ(stats(metric, 500), (Stats{7, 7, 7}));
    // The 100 is now 501 ms old and the bound is inclusive; 107 / 2 truncates to 53.
    EXPECT_EQ(stats(metric, 501), (Stats{7, 100, 53}));
}

TEST(Metric, StaleNewestSampleGivesZero) {
    support::FakeClock clock;
    Metric metric;
    metric.add(3);
    metric.add(9);
    clock.advance_ms(5000);
    EXPECT_EQ(stats(metric, 1000), (Stats{0, 0, 0}));
    EXPECT_EQ(stats(metric, 5000), (Stats{3, 9, 6}));
}

// Guards retention: a sample is dropped once it is 60.001 s old, not a nanosecond earlier.
TEST(Metric, SamplesExpireAt60001Milliseconds) {
    support::FakeClock clock;
    Metric metric;
    metric.add(1000);
    clock.advance_ns(Metric::retention_ns - 1);
    metric.add(1);
    EXPECT_EQ(metric.samples().size(), 2u);
    EXPECT_EQ(metric.max(120000), 1000u);
    clock.advance_ns(1);
    metric.add(2);
    EXPECT_EQ(metric.samples().size(), 2u);
    // The 1000 reached exactly retention_ns before the last add, so 1 and 2 remain and 3 / 2 gives
    // 1.
    EXPECT_EQ(stats(metric, 120000), (Stats{1, 2, 1}));
}

TEST(Metric, JustAddedSampleIsKept) {
    support::FakeClock clock;
    Metric metric;
    metric.add(4);
    clock.advance_ms(200000);
    metric.add(5);
    ASSERT_EQ(metric.samples().size(), 1u);
    EXPECT_EQ(metric.samples().front().value, 5);
}

}  // namespace
}  // namespace server
