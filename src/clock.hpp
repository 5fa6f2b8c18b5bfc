#pragma once

#include <cstdint>
#include <functional>

namespace server {

// Process-wide source of steady-clock nanoseconds. Empty means the real steady clock; tests set it
// so that time-window rules can be checked without sleeping.
extern std::function<std::int64_t()> steady_clock_hook;

// The steady clock now, in nanoseconds, through `steady_clock_hook` when one is set.
std::int64_t steady_now_ns();

}  // namespace server
