// Filter texts a client sends to an SQL lobby: whatever they hold, the query must neither crash nor
// escape as anything but std::runtime_error, never give more than 100 ids, only ids of the lobby's
// rooms, and never change the database or the rooms.
//
// Input: the filter text.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "app.hpp"
#include "lobby.hpp"
#include "logger.hpp"
#include "server_manager.hpp"
#include "tavix/server/game.hpp"

namespace {

using tavix::ser::Value;

// The state shared by all inputs: rooms in two lobbies, plus a copy of what they held at the
// start. It is built once and not reset, so a query that changed a room would affect later inputs
// too.
struct SmallLobby {
    SmallLobby() {
        // Set before the manager is made, so that loggers created through it from then on discard
        // their output.
        server::logger_factory = [](const std::string& name) {
            return std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_st>());
        };
        server::ServerManagerConfig config;
        config.NoBanner = true;
        manager = std::make_unique<server::ServerManager>(config);
        app = server::App::get(*manager, "fuzz", "1.0");
        lobby = app->get_lobby({"sql", 2});
        other = app->get_lobby({"plain", 0});
        add(*lobby, "r1", {{"C0", "abc"}, {"C1", 7}});
        add(*lobby, "r2", {{"C0", "ABD"}, {"C1", 6}, {"C2", "10"}});
        add(*lobby, "r3", {{"C3", true}, {"C4", 5000000000LL}, {"C5", 1.5}});
        add(*lobby, "r4", {{"C9", std::string(5000, 'a')}, {static_cast<unsigned char>(0), "x"}});
        add(*lobby, "hidden", {{"C0", "abc"}, {static_cast<unsigned char>(254), false}});
        add(*other, "elsewhere", {{"C0", "abc"}});
        // Runs after the last add, so properties[i] is the starting state of rooms[i]; the final
        // check relies on the two sharing an order.
        for (const auto& room : rooms) {
            ids.insert(room->id);
            properties.push_back(room->properties);
        }
    }

    // Fills either lobby and records the room in the one shared list, so ids also holds
    // "elsewhere". A repeated key would keep its last value.
    void add(server::Lobby& where, const char* id, const std::vector<std::pair<Value, Value>>& props) {
        auto room = where.create_game(id, "", false);
        if (!room) {
            std::abort();
        }
        tavix::ser::Hashtable table;
        for (const auto& [key, value] : props) {
            table[key] = value;
        }
        (*room)->set_properties(table);
        rooms.push_back(*room);
    }

    // Members are destroyed in reverse order, so the rooms and lobbies are released before the
    // manager.
    std::unique_ptr<server::ServerManager> manager;
    std::shared_ptr<server::App> app;
    std::shared_ptr<server::Lobby> lobby;
    std::shared_ptr<server::Lobby> other;
    std::vector<std::shared_ptr<server::Game>> rooms;
    std::set<std::string> ids;
    std::vector<tavix::ser::Hashtable> properties;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SmallLobby small;
    // The explicit size keeps zero bytes inside the filter and allows an empty one.
    const std::string filter(reinterpret_cast<const char*>(data), size);
    try {
        const auto found = small.lobby->query_games(filter);
        if (found.size() > 100) {
            std::abort();
        }
        for (const auto& id : found) {
            // "elsewhere" needs its own test because it is in ids, though it belongs to the other
            // lobby.
            if (small.ids.count(id) == 0 || id == "elsewhere") {
                std::abort();
            }
        }
    } catch (const std::runtime_error&) {
        // a refusal: the expected answer to most inputs
    }
    // SQLite counts changed rows from the opening of the connection, so zero covers the setup and
    // earlier inputs too. Refused filters are also checked.
    if (sqlite3_total_changes64(small.lobby->database) != 0) {
        std::abort();
    }
    for (std::size_t i = 0; i < small.rooms.size(); ++i) {
        if (small.rooms[i]->properties != small.properties[i]) {
            std::abort();
        }
    }
    return 0;
}
