/*
 * Supplies monotonic nanoseconds from the hook or the system; with its unspecified epoch, the
 * system value suits differences, not dates.
 */
#include "clock.hpp"

#include <chrono>

namespace server {

std::function<std::int64_t()> steady_clock_hook;

std::int64_t steady_now_ns() {
    if (steady_clock_hook) {
        return steady_clock_hook();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace server
