/*
 * Starts the process in one of two roles: with `--child-fd` and a descriptor it runs a server
 * manager over that IPC link, otherwise one configured from config.yml. Both roles turn an
 * escaping standard exception into a message on stderr and exit code 1.
 */
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "platform.hpp"
#include "server_manager.hpp"
#include "subprocess.hpp"

namespace {

constexpr int k_exit_ok = 0;
constexpr int k_exit_failure = 1;

int run_child(std::string_view descriptor_text) {
    // Parsed before any link is opened, so a bad descriptor ends the child without building a
    // manager.
    const auto descriptor = server::parse_child_descriptor(descriptor_text);
    if (!descriptor) {
        std::cerr << server::invalid_ipc_descriptor_text << std::endl;
        return k_exit_failure;
    }
    try {
        server::IPC parent_link(*descriptor);
        server::ServerManager manager(std::move(parent_link));
        manager.run();
    } catch (const std::exception& e) {
        std::cerr << "std::terminate about to be called in subprocess: " << e.what() << std::endl;
        std::cerr << "Child is about to die!" << std::endl;
        return k_exit_failure;
    }
    return k_exit_ok;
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
    // Declared first so that it outlives the manager in either role.
    server::PlatformGuard platform;
    if (argc >= 3 && std::string_view(argv[1]) == "--child-fd") {
        return run_child(argv[2]);
    }
    // Installed before the parent's manager is constructed; argv[0] may be null, hence the empty
    // fallback.
    server::handle_start_subprocess = server::make_subprocess_starter(argv[0] != nullptr ? argv[0] : "");
    return run_parent();
}
