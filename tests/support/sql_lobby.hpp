#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "lobby.hpp"
#include "serialization/value.hpp"
#include "server_manager.hpp"
#include "support/log_capture.hpp"
#include "tavix/server/game.hpp"

namespace support {

// A real SQL lobby (type 2) of a real App and server manager, with rooms made by create_game and
// properties set by set_properties, the way clients make them. The fixture holds the rooms.
// Members are declared so that the rooms go first and the manager and the logs last.
class SqlLobbyRooms {
  public:
    using Props = std::vector<std::pair<tavix::ser::Value, tavix::ser::Value>>;

    SqlLobbyRooms();
    ~SqlLobbyRooms();

    // A room of the SQL lobby, or of `lobby` when one is given.
    std::shared_ptr<server::Game> add_room(std::string id, const Props& props = {},
                                           server::Lobby* lobby = nullptr);

    std::vector<std::string> query(const std::string& filter) { return lobby->query_games(filter); }
    // The refusal's text, or "" when the filter was answered.
    std::string refusal(const std::string& filter);

    LogCapture logs;
    std::unique_ptr<server::ServerManager> manager;
    std::shared_ptr<server::App> app;
    std::shared_ptr<server::Lobby> lobby;
    std::vector<std::shared_ptr<server::Game>> rooms;
};

}  // namespace support
