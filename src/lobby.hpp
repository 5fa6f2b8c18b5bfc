#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "serialization/value.hpp"
#include "tavix/server/game.hpp"

struct sqlite3;

namespace server {

class App;
class SqlLobby;

// One listener of a lobby: a master-server connection that joined it.
struct GameListUpdateHandler {
    // A room was created, or a visible room changed.
    std::function<void(const std::shared_ptr<Game>&)> on_update;
    // A visible room was deleted or hidden.
    std::function<void(Game*)> on_remove;
};

// The rooms of one application under a name and a lobby type. Made by App::get_lobby.
class Lobby : public std::enable_shared_from_this<Lobby> {
  public:
    using Listeners = std::list<GameListUpdateHandler>;
    using CreateResult = tl::expected<std::shared_ptr<Game>, tavix::ser::OperationResponseMessage>;

    static constexpr std::uint8_t sql_lobby_type = 2;

    // A lobby of the SQL type sets up its database here and throws std::runtime_error on failure.
    Lobby(std::shared_ptr<App> app, std::string name, std::uint8_t type);
    ~Lobby();
    Lobby(const Lobby&) = delete;
    Lobby& operator=(const Lobby&) = delete;

    // The only way rooms are made. Refusals carry operation code 227 and no parameters.
    CreateResult create_game(std::string id, std::string_view server_address, bool join_if_exists);
    // Client filters over the rooms of an SQL lobby; throws std::runtime_error.
    std::vector<std::string> query_games(const std::string& filter);
    // Players of the lobby's rooms held by this process.
    std::size_t peer_count() const;
    void write_identity(tavix::ser::Dictionary& parameters) const;
    LobbyKey key() const;

    // Inserted at the front, so the newest listener hears first; the position removes it again.
    Listeners::iterator add_listener(GameListUpdateHandler handler);
    void remove_listener(Listeners::iterator position);
    // Front to back; a listener may remove itself while it is called.
    void notify_update(const std::shared_ptr<Game>& game);
    void notify_remove(Game* game);

    std::shared_ptr<App> app;
    std::string name;
    std::uint8_t type = 0;
    std::vector<std::weak_ptr<Game>> games;
    Listeners listeners;
    sqlite3* database = nullptr;

  private:
    // The SQL lobby's database: opened, guarded and read-only (sql_lobby.hpp).
    void setup_database();
    void close_database();
    std::unique_ptr<SqlLobby> sql;
    // Runs when the last holder of a room lets go.
    static void delete_game(Game* game);
};

}  // namespace server
