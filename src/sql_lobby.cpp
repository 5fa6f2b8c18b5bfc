/*
 * Supplies a lobby's live games as rows, passing itself to the database it owns as their source
 * and locking each game entry so that expired ones yield no row.
 */
#include "sql_lobby.hpp"

#include "app.hpp"
#include "lobby.hpp"
#include "tavix/server/game.hpp"

namespace server {

namespace {

LobbyRoom row_of(std::shared_ptr<Game> game) {
    // Both pointers are taken before `game` is moved from, which leaves it null.
    const std::string* id = &game->id;
    const tavix::ser::Hashtable* properties = &game->properties;
    return LobbyRoom{std::move(game), id, properties};
}

}  // namespace

SqlLobby::SqlLobby(const Lobby& lobby) : lobby_(lobby), database_(*this) {}

std::size_t SqlLobby::room_entries() const {
    // Expired entries count too: 5 entries with 2 expired give 5 here, while `collect_rooms` adds
    // 3 rows.
    return lobby_.games.size();
}

void SqlLobby::collect_rooms(std::vector<LobbyRoom>& rooms) const {
    rooms.reserve(rooms.size() + lobby_.games.size());
    for (const auto& entry : lobby_.games) {
        if (auto game = entry.lock()) {
            rooms.push_back(row_of(std::move(game)));
        }
    }
}

std::optional<LobbyRoom> SqlLobby::find_room(std::string_view id) const {
    // The application's map covers all its lobbies; a room of another lobby is no row here.
    const auto found = lobby_.app->games.find(id);
    if (found == lobby_.app->games.end()) {
        return std::nullopt;
    }
    auto game = found->second.lock();
    if (!game || game->lobby.get() != &lobby_) {
        return std::nullopt;
    }
    return row_of(std::move(game));
}

}  // namespace server
