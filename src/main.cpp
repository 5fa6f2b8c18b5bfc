#include <charconv>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "platform.hpp"
#include "server_manager.hpp"

namespace {

constexpr int k_exit_ok = 0;
constexpr int k_exit_failure = 1;

// A non-empty run of decimal digits that fits 64 bits.
bool parse_descriptor(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

int run_child(std::string_view descriptor_text) {
    std::uint64_t descriptor = 0;
    if (!parse_descriptor(descriptor_text, descriptor) || descriptor == ~std::uint64_t{0}) {
        std::cerr << "Invalid IPC descriptor! Dying..." << std::endl;
        return k_exit_failure;
    }
    std::cerr << "Child processes are not available in this build" << std::endl;
    return k_exit_failure;
}

int run_parent() {
    try {
        server::ServerManager manager("config.yml");
        manager.run();
    } catch (const std::exception& e) {
        // An orderly end with a failure code: the notice says why, and nothing is left half-written.
        std::cerr << "std::terminate about to be called: " << e.what() << std::endl;
        return k_exit_failure;
    }
    return k_exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
    server::PlatformGuard platform;
    if (argc >= 3 && std::string_view(argv[1]) == "--child-fd") {
        return run_child(argv[2]);
    }
    return run_parent();
}
