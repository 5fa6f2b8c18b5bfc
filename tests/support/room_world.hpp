#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "lobby.hpp"
#include "server_manager.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/server_connection.hpp"
#include "tavix/server/game.hpp"

namespace support {

// The game-server address every room of a RoomWorld is made for; a configured external address.
inline constexpr const char* room_server_address = "127.0.0.1:5056";

// A configuration without open ports whose skipped game-server entry gives rooms their address.
server::ServerManagerConfig room_config();

// A real server manager on the injected clock, with authenticated server-side connections to
// seat as actors. Declared in this order so that the manager goes before the clock and the logs.
struct RoomWorld {
    explicit RoomWorld(server::ServerManagerConfig config = room_config());
    ~RoomWorld();

    std::shared_ptr<server::App> app(const std::string& id = "app", const std::string& version = "1.0");
    std::shared_ptr<server::Lobby> lobby(const std::shared_ptr<server::App>& app,
                                         const std::string& name = "", std::uint8_t type = 0);
    // A created room (as a game server's first join leaves it) of the default lobby of `app`.
    std::shared_ptr<server::Game> room(const std::string& id, const std::shared_ptr<server::App>& app);

    // A game-server connection whose Peer carries a record of `user_id` and `app`; the handler
    // owns the Peer, the test holds only a weak reference through the room.
    std::shared_ptr<server::Peer> connect(const std::string& user_id,
                                          const std::shared_ptr<server::App>& app);
    // A connection without persistent data.
    std::shared_ptr<server::Peer> connect_anonymous();
    ServerConnection& connection_of(const server::Peer& peer);

    // make_peer + add_peer; the actor number, 0 when refused.
    std::int32_t seat(server::Game& game, const std::shared_ptr<server::Peer>& peer);

    // Moves the clock and runs every task and expiry that is then due.
    void advance_ms(std::int64_t ms);
    // Runs every due task (the manager's tick runs one per tick; tests want them all).
    void run_due_tasks();

    FakeClock clock;
    LogCapture logs;
    server::ServerConfig game_entry;
    std::unique_ptr<server::ServerManager> manager;
    std::vector<std::unique_ptr<ServerConnection>> connections;
};

// Shortcuts for property tables.
tavix::ser::Value byte_key(std::uint8_t key);
tavix::ser::Hashtable table(std::initializer_list<std::pair<tavix::ser::Value, tavix::ser::Value>> entries);

}  // namespace support
