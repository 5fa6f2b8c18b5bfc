#include "support/fake_clock.hpp"

#include "clock.hpp"

namespace support {

FakeClock::FakeClock(std::int64_t start_ns)
    : now_ns_(std::make_shared<std::int64_t>(start_ns)), previous_(server::steady_clock_hook) {
    server::steady_clock_hook = [now = now_ns_] { return *now; };
}

FakeClock::~FakeClock() {
    server::steady_clock_hook = previous_;
}

}  // namespace support
