#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace support {

// While alive, server::steady_now_ns() reads this clock; it moves only when told to, or by a fixed
// step at every reading once `advance_per_read_ns` has set one (for code that must notice time
// passing while it runs).
class FakeClock {
  public:
    explicit FakeClock(std::int64_t start_ns = 1'000'000'000'000);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    std::int64_t now_ns() const { return state_->now_ns; }
    void advance_ns(std::int64_t ns) { state_->now_ns += ns; }
    void advance_ms(std::int64_t ms) { advance_ns(ms * 1'000'000); }
    // Every later reading returns the time, then moves it on by `ns` (0 stops that again).
    void advance_per_read_ns(std::int64_t ns) { state_->step_ns = ns; }
    // Readings taken through server::steady_now_ns() since the clock was made.
    std::int64_t reads() const { return state_->reads; }

  private:
    struct State {
        std::int64_t now_ns = 0;
        std::int64_t step_ns = 0;
        std::int64_t reads = 0;
    };
    std::shared_ptr<State> state_;
    std::function<std::int64_t()> previous_;
};

}  // namespace support
