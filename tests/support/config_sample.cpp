#include "support/config_sample.hpp"

#include <string>

namespace tavix::test {

server::ServerManagerConfig full_config_sample() {
    server::ServerManagerConfig c;
    server::ServerConfig game;
    game.type = server::ServerType::GameServer;
    game.port = 65535;
    game.allow_unsolicited = true;
    game.subprocess = true;
    game.skip = true;
    game.stun_host = "stun.example.test";
    game.stun_port = 0;
    game.external_address = "203.0.113.7";
    game.proxies = {{tavix::ITransportProtocol::UDP, "udp://proxy:1"},
                    {tavix::ITransportProtocol::WebSocket, "wss://proxy:2"}};
    game.reserved_strings = {"a", "", "c"};
    server::ServerConfig name;
    name.type = server::ServerType::NameServer;
    name.port = 0;
    name.stun_port = 65535;
    c.servers = {game, name};
    c.regions = {"eu", "", "usw"};
    c.EnableIPv6 = false;
    c.NoBanner = true;
    c.MaxConnections = 4294967295u;
    c.MaxGamePeers = 0;
    c.TickTimeBudget = 1;
    c.MaxRoomFootprintBytes = 2147483648u;
    c.MaxRoomFootprintComplexity = 12345;
    c.MaxRoomFootprintExceedKill = true;
    c.SettingsDatabase = std::string("settings.db:mode=rwc\0tail", 25);
    c.HTTP = server::HttpServerConfig{true, "0.0.0.0", 65535};
    return c;
}

bool same_config(const server::ProxyConfig& a, const server::ProxyConfig& b) {
    return a.protocol == b.protocol && a.address == b.address;
}

bool same_config(const server::HttpServerConfig& a, const server::HttpServerConfig& b) {
    return a.enabled == b.enabled && a.address == b.address && a.port == b.port;
}

namespace {

template <class T>
bool same_list(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_config(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool same_config(const server::ServerConfig& a, const server::ServerConfig& b) {
    return a.type == b.type && a.port == b.port && a.allow_unsolicited == b.allow_unsolicited &&
           a.subprocess == b.subprocess && a.skip == b.skip && a.stun_host == b.stun_host &&
           a.stun_port == b.stun_port && a.external_address == b.external_address &&
           same_list(a.proxies, b.proxies) && a.reserved_strings == b.reserved_strings;
}

bool same_config(const server::ServerManagerConfig& a, const server::ServerManagerConfig& b) {
    const bool same_http =
        a.HTTP.has_value() == b.HTTP.has_value() && (!a.HTTP || same_config(*a.HTTP, *b.HTTP));
    return same_list(a.servers, b.servers) && a.regions == b.regions && a.EnableIPv6 == b.EnableIPv6 &&
           a.NoBanner == b.NoBanner && a.MaxConnections == b.MaxConnections &&
           a.MaxGamePeers == b.MaxGamePeers && a.TickTimeBudget == b.TickTimeBudget &&
           a.MaxRoomFootprintBytes == b.MaxRoomFootprintBytes &&
           a.MaxRoomFootprintComplexity == b.MaxRoomFootprintComplexity &&
           a.MaxRoomFootprintExceedKill == b.MaxRoomFootprintExceedKill &&
           a.SettingsDatabase == b.SettingsDatabase && same_http;
}

}  // namespace tavix::test
