/*
 * Keeps time-stamped samples in arrival order and computes statistics by walking back from the
 * newest. Adding trims the old end; the queries change nothing and read the clock once per call.
 */
#include "metric.hpp"

#include <algorithm>

#include "clock.hpp"

namespace server {

namespace {

bool in_window(const Metric::Sample& sample, std::int64_t now_ns, std::uint32_t window_ms) {
    // The division drops part milliseconds, so a sample 5.9 ms old still lies in a 5 ms window.
    return (now_ns - sample.time) / 1'000'000 <= static_cast<std::int64_t>(window_ms);
}

// Calls fn(value) for each sample in the window, newest first; samples are in time order, so the
// walk stops at the first one outside.
template <class Fn>
void for_each_in_window(const std::deque<Metric::Sample>& samples, std::uint32_t window_ms, Fn&& fn) {
    const std::int64_t now_ns = steady_now_ns();
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
        if (!in_window(*it, now_ns, window_ms)) {
            break;
        }
        // A negative sample wraps: -1 counts as 4294967295.
        fn(static_cast<std::uint32_t>(it->value));
    }
}

}  // namespace

void Metric::add(std::int32_t value) {
    const std::int64_t now_ns = steady_now_ns();
    samples_.push_back(Sample{now_ns, value});
    // The newest sample is always kept, so the deque is never empty after an add.
    while (samples_.size() > 1 && now_ns - samples_.front().time >= retention_ns) {
        samples_.pop_front();
    }
}

std::uint32_t Metric::min(std::uint32_t window_ms) const {
    bool any = false;
    std::uint32_t result = 0;
    for_each_in_window(samples_, window_ms, [&](std::uint32_t value) {
        // Without `any`, the initial 0 would win over every sample.
        result = any ? std::min(result, value) : value;
        any = true;
    });
    return result;
}

std::uint32_t Metric::max(std::uint32_t window_ms) const {
    std::uint32_t result = 0;
    for_each_in_window(samples_, window_ms, [&](std::uint32_t value) { result = std::max(result, value); });
    return result;
}

std::uint64_t Metric::avg(std::uint32_t window_ms) const {
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    for_each_in_window(samples_, window_ms, [&](std::uint32_t value) {
        sum += value;
        ++count;
    });
    // The quotient is rounded down: 3 and 4 average to 3.
    return count == 0 ? 0 : sum / count;
}

}  // namespace server
