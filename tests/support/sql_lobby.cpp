/*
 * Builds one SQL lobby from the top down, manager to app to lobby. add_room creates rooms in it
 * and keeps them alive in `rooms`, while refusal turns the error a query throws into plain text.
 */
#include "support/sql_lobby.hpp"

#include <stdexcept>

#include "support/room_world.hpp"

namespace support {

SqlLobbyRooms::SqlLobbyRooms()
    : manager(std::make_unique<server::ServerManager>(room_config())),
      app(server::App::get(*manager, "sqlapp", "1.0")),
      lobby(app->get_lobby({"sql", server::Lobby::sql_lobby_type})) {}

SqlLobbyRooms::~SqlLobbyRooms() {
    rooms.clear();
    lobby.reset();
    app.reset();
}

std::shared_ptr<server::Game> SqlLobbyRooms::add_room(std::string id, const Props& props, server::Lobby* in) {
    auto created = (in != nullptr ? *in : *lobby).create_game(std::move(id), room_server_address, false);
    // A refused room is an error of the test's own setup, so it throws instead of returning null.
    if (!created) {
        throw std::runtime_error("room refused: " + created.error().debug_message.value_or(""));
    }
    tavix::ser::Hashtable table;
    for (const auto& [key, value] : props) {
        table[key] = value;
    }
    (*created)->set_properties(table);
    rooms.push_back(*created);
    return *created;
}

std::string SqlLobbyRooms::refusal(const std::string& filter) {
    try {
        // Only std::runtime_error counts as a refusal; another exception type still reaches the
        // test.
        lobby->query_games(filter);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace support
