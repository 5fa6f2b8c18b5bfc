#include "platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <random>

#include <sys/random.h>

namespace server {

namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) {
    stop_requested = 1;
}

void install_stop_handler(int signal_number) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C during a slow shutdown ends the process at once.
    action.sa_flags = SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
}

}  // namespace

void platform_init() {
    std::signal(SIGPIPE, SIG_IGN);
    install_stop_handler(SIGINT);
    install_stop_handler(SIGTERM);
}

void platform_shutdown() noexcept {
    std::fflush(stdout);
    std::cout.flush();
    std::fflush(stderr);
    std::clog << "\nRuntime destroyed." << std::endl;
}

bool platform_poll() {
    return stop_requested == 0;
}

void platform_request_stop() {
    stop_requested = 1;
}

std::uint32_t random_seed() {
    std::uint32_t seed = 0;
    for (;;) {
        const auto got = ::getrandom(&seed, sizeof seed, 0);
        if (got == static_cast<ssize_t>(sizeof seed)) {
            return seed;
        }
        if (got < 0 && errno != EINTR) {
            // A kernel without getrandom: the library's device reads the same source.
            return std::random_device{}();
        }
    }
}

}  // namespace server
