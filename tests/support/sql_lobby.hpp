#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lobby_database.hpp"
#include "serialization/value.hpp"

namespace support {

// An SQL lobby with rooms whose properties are set the way clients set them, for tests and
// benchmarks of client filters.
class SqlLobby : public server::LobbyGamesSource {
  public:
    using Props = std::vector<std::pair<tavix::ser::Value, tavix::ser::Value>>;

    SqlLobby();
    ~SqlLobby();

    void add_room(std::string id, const Props& props = {});

    std::vector<std::string> query(const std::string& filter) { return database_.query_games(filter); }
    // The refusal's text, or "" when the filter was answered.
    std::string refusal(const std::string& filter);

    server::LobbyDatabase& database() { return database_; }

    std::size_t room_entries() const override;
    void collect_rooms(std::vector<server::LobbyRoom>& rooms) const override;
    std::optional<server::LobbyRoom> find_room(std::string_view id) const override;

  private:
    struct Room {
        std::string id;
        tavix::ser::Hashtable properties;
    };
    std::vector<std::shared_ptr<Room>> rooms_;
    server::LobbyDatabase database_;
};

}  // namespace support
