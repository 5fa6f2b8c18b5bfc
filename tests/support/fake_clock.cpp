/*
 * Replaces the global clock hook with a lambda over shared state and restores the earlier hook on
 * destruction, so nested clocks must end in reverse order.
 */
#include "support/fake_clock.hpp"

#include "clock.hpp"

namespace support {

FakeClock::FakeClock(std::int64_t start_ns)
    : state_(std::make_shared<State>(State{start_ns, 0, 0})), previous_(server::steady_clock_hook) {
    server::steady_clock_hook = [state = state_] {
        const std::int64_t now = state->now_ns;
        state->now_ns += state->step_ns;
        ++state->reads;
        return now;
    };
}

FakeClock::~FakeClock() {
    server::steady_clock_hook = previous_;
}

}  // namespace support
