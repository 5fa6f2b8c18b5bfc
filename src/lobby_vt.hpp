#pragma once

// The LobbyGames virtual table: one row per room of an SQL lobby, `__id` the game id and C0 to C9
// the custom properties under the string keys "C0" to "C9". Supported comparisons are pushed down
// into the module's own matching, so its rules (not SQLite's) decide which rooms they select.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serialization/value.hpp"

struct sqlite3;

namespace server {

// A room as the table shows it. `hold` keeps the room alive while a scan holds the row; the id and
// the properties belong to the room and stay valid as long as it lives.
struct LobbyRoom {
    std::shared_ptr<const void> hold;
    const std::string* id = nullptr;
    const tavix::ser::Hashtable* properties = nullptr;
};

// What the table reads of its lobby.
class LobbyGamesSource {
  public:
    // Entries of the lobby's room list, live or not: the step budget of a query is counted by them.
    virtual std::size_t room_entries() const = 0;
    // Appends every live room of the lobby to `rooms`, in creation order.
    virtual void collect_rooms(std::vector<LobbyRoom>& rooms) const = 0;
    // The application's room of that id when it is alive and belongs to this lobby.
    virtual std::optional<LobbyRoom> find_room(std::string_view id) const = 0;

  protected:
    ~LobbyGamesSource() = default;
};

// The state one query shares with the table: the wall-clock deadline, and whether a scan gave up
// at it.
struct LobbyQueryGuard {
    std::int64_t deadline_ns = std::numeric_limits<std::int64_t>::max();
    bool deadline_hit = false;

    // True once the deadline has passed (and remembers it).
    bool past_deadline();
};

// What the module is registered with.
struct LobbyGamesContext {
    const LobbyGamesSource* source = nullptr;
    LobbyQueryGuard* guard = nullptr;
    // Texts longer than this read as NULL, like SQLite would refuse to hold them.
    std::size_t max_text_bytes = 4096;
    // LIKE and GLOB patterns longer than this fail, as SQLite's own LIKE does.
    std::size_t max_pattern_bytes = 50000;
};

// The property key of column C0 + index: the string Value "C0" to "C9".
const tavix::ser::Value& get_prop_key(std::size_t index);

// Registers the module "LobbyGames" on the connection; throws std::runtime_error
// "Failed to register LobbyGames virtual table module: {}" when SQLite refuses. The context must
// outlive the connection.
void register_lobby_games_module(sqlite3* database, LobbyGamesContext* context);

}  // namespace server
