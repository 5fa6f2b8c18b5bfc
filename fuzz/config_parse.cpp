// Configuration text → records. Every malformed file must end in a std::runtime_error with a
// message; anything else escaping (a reader exception, a crash) is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include <spdlog/sinks/null_sink.h>

#include "config.hpp"
#include "logger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        server::logger_factory = [](const std::string& name) {
            return std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_st>());
        };
        return true;
    }();
    (void)quiet;

    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const server::ServerManagerConfig config = server::parse_config(text);
        std::set<std::uint16_t> ports;
        for (const server::ServerConfig& entry : config.servers) {
            if (!ports.insert(entry.port).second) {
                std::abort();  // two entries on one port must have been refused
            }
        }
        try {
            (void)server::resolve_regions(config.regions);
        } catch (const std::runtime_error&) {
        }
    } catch (const std::runtime_error& e) {
        if (e.what()[0] == '\0') {
            std::abort();
        }
    }
    return 0;
}
