#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavix/server/transport_protocol.hpp"

namespace server {

// Plain value records read from "config.yml". The field order of every record is also the order in
// which a parent hands the configuration to a child, so fields must not be reordered.

enum class ServerType : std::int32_t {
    NameServer = 1,
    MasterServer = 2,
    GameServer = 3,
};

// "NameServer", "MasterServer", "GameServer", or "Unknown???" for any other value.
std::string_view server_type_name(ServerType type);

struct ProxyConfig {
    tavix::ITransportProtocol::Enum protocol = tavix::ITransportProtocol::TCP;
    std::string address;

    friend bool operator==(const ProxyConfig&, const ProxyConfig&) = default;
};

struct HttpServerConfig {
    bool enabled = false;
    // Loopback by default: the admin API has no authentication and shows client data.
    std::string address = "127.0.0.1";
    std::uint16_t port = 5088;

    friend bool operator==(const HttpServerConfig&, const HttpServerConfig&) = default;
};

struct ServerConfig {
    ServerType type = ServerType::NameServer;
    std::uint16_t port = 0;
    bool allow_unsolicited = false;
    bool subprocess = false;
    bool skip = false;  // set only in a child's configuration
    std::string stun_host;
    std::uint16_t stun_port = 19302;
    std::string external_address;
    std::vector<ProxyConfig> proxies;
    std::vector<std::string> reserved_strings;

    friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct ServerManagerConfig {
    std::vector<ServerConfig> servers;
    std::vector<std::string> regions;
    bool EnableIPv6 = true;
    bool NoBanner = false;
    std::uint32_t MaxConnections = 0;
    std::uint32_t MaxGamePeers = 0;
    std::uint32_t TickTimeBudget = 2000;  // microseconds
    std::uint32_t MaxRoomFootprintBytes = 750000;
    std::uint32_t MaxRoomFootprintComplexity = 75000;
    bool MaxRoomFootprintExceedKill = false;
    std::string SettingsDatabase;
    std::optional<HttpServerConfig> HTTP;

    friend bool operator==(const ServerManagerConfig&, const ServerManagerConfig&) = default;
};

// Reads the whole file and parses it; throws std::runtime_error on any failure.
ServerManagerConfig read_config_file(const std::string& path);

// Parses and validates a configuration text; throws std::runtime_error naming what went wrong and
// where. Deprecation warnings go to the "ConfigParser" logger.
ServerManagerConfig parse_config(const std::string& text);

// Throws std::runtime_error("Config error at {path}: {message}").
[[noreturn]] void config_error(std::string_view path, std::string_view message);

// "1", "yes" and "true" in any letter case are true; every other text is false.
bool parse_config_bool(std::string_view text);

// Reads an unsigned number the way a formatted stream extraction does, without ever failing:
// leading white space skipped, optional sign, digits up to the first other character; no digits
// give 0, too large gives the maximum, a minus sign negates modulo 2^bits.
std::uint32_t parse_config_u32(std::string_view text);
std::uint16_t parse_config_u16(std::string_view text);

// Region table: a code maps to itself, a friendly name to its code; nothing for anything else.
std::optional<std::string_view> lookup_region(std::string_view text);

// The sixteen region codes in table order, offered when the configuration lists none.
const std::vector<std::string>& default_regions();

// Maps every entry through the region table, keeping order and duplicates; an empty list gives the
// default regions. Throws std::runtime_error "Unknown region: '{}'. Valid friendly names: {}".
std::vector<std::string> resolve_regions(const std::vector<std::string>& configured);

}  // namespace server
