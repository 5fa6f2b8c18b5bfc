#include "support/sql_lobby.hpp"

#include <stdexcept>

namespace support {

SqlLobby::SqlLobby() : database_(*this) {}
SqlLobby::~SqlLobby() = default;

void SqlLobby::add_room(std::string id, const Props& props) {
    auto room = std::make_shared<Room>();
    room->id = std::move(id);
    for (const auto& [key, value] : props) {
        room->properties[key] = value;
    }
    rooms_.push_back(std::move(room));
}

std::string SqlLobby::refusal(const std::string& filter) {
    try {
        database_.query_games(filter);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

std::size_t SqlLobby::room_entries() const {
    return rooms_.size();
}

void SqlLobby::collect_rooms(std::vector<server::LobbyRoom>& rooms) const {
    rooms.reserve(rooms.size() + rooms_.size());
    for (const auto& room : rooms_) {
        rooms.push_back(server::LobbyRoom{room, &room->id, &room->properties});
    }
}

std::optional<server::LobbyRoom> SqlLobby::find_room(std::string_view id) const {
    for (const auto& room : rooms_) {
        if (room->id == id) {
            return server::LobbyRoom{room, &room->id, &room->properties};
        }
    }
    return std::nullopt;
}

}  // namespace support
