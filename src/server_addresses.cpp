/*
 * Selects the address text a client is given from the configured entries. A pick for a protocol
 * first draws an external address at random, then looks that text up again to swap in a proxy
 * address where one fits. Results are views, so no text is copied.
 */
#include "server_addresses.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace server {

std::mt19937& address_generator() {
    static std::mt19937 generator(1234);
    return generator;
}

std::string_view resolve_static_address(const std::vector<ServerConfig>& servers, std::string_view address,
                                        spdlog::logger& logger) {
    for (const ServerConfig& entry : servers) {
        if (entry.external_address == address) {
            // Returns the entry's own string rather than the argument, so the result does not
            // depend on the caller's buffer.
            return entry.external_address;
        }
        for (const ProxyConfig& proxy : entry.proxies) {
            if (proxy.address == address) {
                return proxy.address;
            }
        }
    }
    logger.error("Failed to resolve endpoint address into static string: {}", address);
    return {};
}

std::string_view pick_server_address(const std::vector<ServerConfig>& servers, ServerType type,
                                     std::mt19937& generator) {
    // Skipped and subprocess entries count: a parent hands out the ports its children serve.
    std::vector<const ServerConfig*> candidates;
    for (const ServerConfig& entry : servers) {
        if (entry.type == type && !entry.external_address.empty()) {
            candidates.push_back(&entry);
        }
    }
    if (candidates.empty()) {
        throw std::runtime_error(fmt::format("No server configuration found for {}", server_type_name(type)));
    }
    // Both bounds are inclusive: three candidates draw 0 to 2. The empty check must come first, or
    // size() - 1 would wrap around.
    std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
    return candidates[pick(generator)]->external_address;
}

std::string_view address_for_protocol(const std::vector<ServerConfig>& servers, ServerType type,
                                      tavix::ITransportProtocol::Enum protocol, std::string_view address) {
    for (const ServerConfig& entry : servers) {
        if (entry.type != type || entry.external_address != address) {
            continue;
        }
        // UDP clients get the external address directly; others get the first proxy of their
        // protocol, or the external address if none matches.
        if (protocol != tavix::ITransportProtocol::UDP) {
            for (const ProxyConfig& proxy : entry.proxies) {
                if (proxy.protocol == protocol) {
                    return proxy.address;
                }
            }
        }
        return entry.external_address;
    }
    // This is the caller's own view, valid only as long as the text behind it.
    return address;
}

std::string_view pick_server_address_for_protocol(const std::vector<ServerConfig>& servers, ServerType type,
                                                  tavix::ITransportProtocol::Enum protocol,
                                                  std::mt19937& generator) {
    // The lookup goes by text, so if two entries of this type share an external address, the first
    // one's proxies are used whichever was drawn.
    return address_for_protocol(servers, type, protocol, pick_server_address(servers, type, generator));
}

}  // namespace server
