#pragma once

#include <cstdint>

namespace server {

// Process start-up for this platform: writes to a closed socket must fail with EPIPE instead of
// ending the process, and SIGINT/SIGTERM ask the main loop to stop so that the exit is orderly.
void platform_init();

// Flushes the standard streams and writes the shutdown line. Never throws.
void platform_shutdown() noexcept;

// The main loop's keep-running test: false once SIGINT or SIGTERM arrived.
bool platform_poll();

// Asks the main loop to stop, as the signals do.
void platform_request_stop();

// 32 bits from the kernel's random source (getrandom(2)), for seeding generators.
std::uint32_t random_seed();

// The first object `main` creates and the last it destroys.
struct PlatformGuard {
    PlatformGuard() { platform_init(); }
    ~PlatformGuard() { platform_shutdown(); }
    PlatformGuard(const PlatformGuard&) = delete;
    PlatformGuard& operator=(const PlatformGuard&) = delete;
};

}  // namespace server
