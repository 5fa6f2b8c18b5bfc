/*
 * Builds one fixed configuration in memory: two server entries are filled first and copied into
 * the result, then the top-level fields are set.
 */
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
    // The two entries swap the extremes: the first has port 65535 and stun_port 0, this one port 0
    // and stun_port 65535.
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
    // The explicit length keeps the text behind the zero byte: 20 characters, the zero and 4 more
    // make 25.
    c.SettingsDatabase = std::string("settings.db:mode=rwc\0tail", 25);
    c.HTTP = server::HttpServerConfig{true, "0.0.0.0", 65535};
    return c;
}

}  // namespace tavix::test
