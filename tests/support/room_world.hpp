#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "handler_base.hpp"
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

// Authenticated server-side connections of one manager, to seat as actors, and room helpers.
// The manager must go before the Seats: its handlers' transports write into the connections.
struct Seats {
    explicit Seats(server::ServerManager& manager);

    std::shared_ptr<server::App> app(const std::string& id = "app", const std::string& version = "1.0");
    std::shared_ptr<server::Lobby> lobby(const std::shared_ptr<server::App>& app,
                                         const std::string& name = "", std::uint8_t type = 0);
    // A created room (as a game server's first join leaves it) of the default lobby of `app`.
    std::shared_ptr<server::Game> room(const std::string& id, const std::shared_ptr<server::App>& app,
                                       const std::string& address = room_server_address);

    // A game-server connection whose Peer carries a record of `user_id` and `app`; the handler
    // owns the Peer, the test holds only a weak reference through the room.
    std::shared_ptr<server::Peer> connect(const std::string& user_id,
                                          const std::shared_ptr<server::App>& app);
    // A connection without persistent data.
    std::shared_ptr<server::Peer> connect_anonymous();
    ServerConnection& connection_of(const server::Peer& peer);

    // make_peer + add_peer; the actor number, 0 when refused.
    std::int32_t seat(server::Game& game, const std::shared_ptr<server::Peer>& peer);

    server::ServerManager* seats_manager;
    server::ServerConfig game_entry;
    std::vector<std::unique_ptr<ServerConnection>> connections;
};

struct ManagerOnFakeClock {
    // With a connected `parent_link` the manager runs as a child of that link's other end.
    explicit ManagerOnFakeClock(server::ServerManagerConfig config,
                                server::IPC parent_link = server::IPC(server::IPC::invalid_socket));

    FakeClock clock;
    LogCapture logs;
    std::unique_ptr<server::ServerManager> manager;
};

// A real server manager on the injected clock, with its Seats.
struct RoomWorld : ManagerOnFakeClock, Seats {
    explicit RoomWorld(server::ServerManagerConfig config = room_config(),
                       server::IPC parent_link = server::IPC(server::IPC::invalid_socket));
    ~RoomWorld();

    // Moves the clock and runs every task and expiry that is then due.
    void advance_ms(std::int64_t ms);
    // Runs every due task (the manager's tick runs one per tick; tests want them all).
    void run_due_tasks();
};

// Runs every due task and expiry of `manager`.
void run_due_tasks(server::ServerManager& manager);

// A handler that holds a room, as a game-server connection does, and leaves it in its disconnect.
struct RoomHoldingHandler : server::HandlerBase {
    using HandlerBase::HandlerBase;
    void HandleDisconnect() override;
    std::shared_ptr<server::Game> room;
};

// Shortcuts for property tables.
tavix::ser::Value byte_key(std::uint8_t key);
tavix::ser::Hashtable table(std::initializer_list<std::pair<tavix::ser::Value, tavix::ser::Value>> entries);

}  // namespace support
