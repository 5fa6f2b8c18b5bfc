#pragma once

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "config.hpp"

namespace server {

// The addresses handed to clients that move from server to server: the entries' external addresses
// and their proxies' addresses, never the listening sockets. Every answer is a view into `servers`,
// which the server manager never changes after construction, so a view may be kept for its life.

// The process-wide address generator: mt19937 seeded with 1234 at first use, so every process
// hands out the same sequence.
std::mt19937& address_generator();

// The configuration text equal to `address` (external addresses first, then proxies, entry by
// entry); an empty view, after an error line on `logger`, when there is none.
std::string_view resolve_static_address(const std::vector<ServerConfig>& servers, std::string_view address,
                                        spdlog::logger& logger);

// The external address of one entry of that type, drawn uniformly from those that have one.
// Throws std::runtime_error "No server configuration found for {type name}" when none has one.
std::string_view pick_server_address(const std::vector<ServerConfig>& servers, ServerType type,
                                     std::mt19937& generator = address_generator());

// The address a client of `protocol` should be given for the entry of that type whose external
// address is `address`; `address` itself when no such entry exists.
std::string_view address_for_protocol(const std::vector<ServerConfig>& servers, ServerType type,
                                      tavix::ITransportProtocol::Enum protocol, std::string_view address);

std::string_view pick_server_address_for_protocol(const std::vector<ServerConfig>& servers, ServerType type,
                                                  tavix::ITransportProtocol::Enum protocol,
                                                  std::mt19937& generator = address_generator());

}  // namespace server
