#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace support {

// While alive, server::steady_now_ns() reads this clock; it moves only when told to.
class FakeClock {
  public:
    explicit FakeClock(std::int64_t start_ns = 1'000'000'000'000);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    std::int64_t now_ns() const { return *now_ns_; }
    void advance_ns(std::int64_t ns) { *now_ns_ += ns; }
    void advance_ms(std::int64_t ms) { advance_ns(ms * 1'000'000); }

  private:
    std::shared_ptr<std::int64_t> now_ns_;
    std::function<std::int64_t()> previous_;
};

}  // namespace support
