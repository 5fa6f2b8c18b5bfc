// Configuration text → records. Every malformed file must end in one of the program's own error
// forms; a reader exception escaping as it is, or any other failure, is a fault. A text that
// parses gives records the parent can hand to its children: they pass the configuration codec
// and come back equal in every field.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include <spdlog/sinks/null_sink.h>
#include <yaml-cpp/exceptions.h>

#include "config.hpp"
#include "logger.hpp"
#include "support/canonical.hpp"
#include "tavix/server/pfr_codec.hpp"

namespace {

using fuzz_support::require;

bool own_error_form(std::string_view text) {
    for (const std::string_view prefix : {"Config error at ", "YAML Parsing failed: "}) {
        if (text.starts_with(prefix) && text.size() > prefix.size()) {
            return true;
        }
    }
    return text == "Root of config must be a map";
}

void check_records(const server::ServerManagerConfig& config) {
    std::set<std::uint16_t> ports;
    for (const server::ServerConfig& entry : config.servers) {
        require(ports.insert(entry.port).second, "two entries on one port");
    }
    auto tree = server::pfr_codec::encode(config, server::pfr_codec::options{64, false});
    require(tree.has_value(), "parsed records not encodable");
    auto back =
        server::pfr_codec::decode<server::ServerManagerConfig>(*tree, server::pfr_codec::options{64, false});
    require(back && *back == config, "records changed through the configuration codec");
    try {
        (void)server::resolve_regions(config.regions);
    } catch (const YAML::Exception&) {
        require(false, "reader exception from the region table");
    } catch (const std::runtime_error& e) {
        require(std::string_view(e.what()).starts_with("Unknown region: '"), "region error form");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        server::logger_factory = [](const std::string& name) {
            return std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_st>());
        };
        return true;
    }();
    (void)quiet;

    const std::string text(reinterpret_cast<const char*>(data), size);
    server::ServerManagerConfig config;
    try {
        config = server::parse_config(text);
    } catch (const YAML::Exception& e) {
        // yaml-cpp's exceptions are runtime_errors too: one escaping unwrapped is not ours.
        require(false, "reader exception escaped the parser");
    } catch (const std::runtime_error& e) {
        if (!own_error_form(e.what())) {
            std::fprintf(stderr, "error text: %s\n", e.what());
            require(false, "error not in one of the parser's forms");
        }
        return 0;
    }
    check_records(config);
    return 0;
}
