#pragma once

// The SQL side of a lobby of type 2: the lobby's rooms as the LobbyGames table sees them, and the
// guarded database that client filters run in.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lobby_database.hpp"
#include "lobby_vt.hpp"

namespace server {

class Lobby;

class SqlLobby final : public LobbyGamesSource {
  public:
    // Sets up the database; throws std::runtime_error as LobbyDatabase does.
    explicit SqlLobby(const Lobby& lobby);

    std::vector<std::string> query_games(const std::string& filter) { return database_.query_games(filter); }
    LobbyDatabase& database() { return database_; }

    std::size_t room_entries() const override;
    void collect_rooms(std::vector<LobbyRoom>& rooms) const override;
    std::optional<LobbyRoom> find_room(std::string_view id) const override;

  private:
    const Lobby& lobby_;
    LobbyDatabase database_;
};

}  // namespace server
