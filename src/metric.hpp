#pragma once

#include <cstdint>
#include <deque>

namespace server {

// Sliding window of time-stamped samples (the last 60.001 s) answering min/max/avg over the last
// few milliseconds. The server manager keeps its busy and idle microseconds per tick in two of these.
class Metric {
  public:
    struct Sample {
        std::int64_t time;  // steady clock, nanoseconds
        std::int32_t value;
    };

    static constexpr std::int64_t retention_ns = 60'001'000'000;

    // Appends a sample stamped with the steady clock now and drops the expired ones.
    void add(std::int32_t value);

    // Statistics over the samples at most `window_ms` whole milliseconds old; 0 when there are none.
    // Values are compared and summed as unsigned 32-bit numbers.
    std::uint32_t min(std::uint32_t window_ms) const;
    std::uint32_t max(std::uint32_t window_ms) const;
    std::uint64_t avg(std::uint32_t window_ms) const;

    const std::deque<Sample>& samples() const { return samples_; }

  private:
    std::deque<Sample> samples_;
};

}  // namespace server
