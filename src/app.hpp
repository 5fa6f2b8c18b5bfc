#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app_settings.hpp"
#include "serialization/value.hpp"
#include "tavix/flat_map.hpp"
#include "tavix/server/string_hash.hpp"

namespace server {

class App;
class Game;
class Lobby;
class ServerManager;

// The registry key: (application id, application version), owned. Node-based, so an App's views
// into its key stay valid while the entry exists.
using AppKey = std::pair<std::string, std::string>;
using AppRegistry = std::unordered_map<AppKey, std::weak_ptr<App>, string_hash, string_pair_equal>;

// The server side of one (application id, application version): its settings, and the root below
// which its lobbies and rooms hang. It lives while something holds it; the registry holds it
// weakly, and its deleter erases its registry entry.
class App {
  public:
    // (application id, application version) as views.
    using Identity = std::pair<std::string_view, std::string_view>;

    // Parameter keys of the application id and version.
    static constexpr unsigned char app_id_key = 224;
    static constexpr unsigned char app_version_key = 220;

    // Get-or-create: a live App is returned as it is (its settings are not read again). Empty when
    // the settings database has no row for the application nor for "unknown"; database errors
    // leave this call.
    static std::shared_ptr<App> get(ServerManager& server, const std::string& id, const std::string& version);
    // Look-up only; an entry whose App is gone is erased.
    static std::shared_ptr<App> find(ServerManager& server, const std::string& id,
                                     const std::string& version);
    // Every live App, in the registry's order.
    static std::vector<std::shared_ptr<App>> get_all(ServerManager& server);

    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // This App again, found through the registry by its own identity.
    std::shared_ptr<App> lock_self();

    // Fills `settings` from the database (when one is configured), then completes them from the
    // server configuration. False when a configured database has no row for this App nor for
    // "unknown".
    bool load_settings();

    // Writes the application id and version under their keys as strings.
    void write_identity(tavix::ser::Dictionary& parameters) const;
    Identity key() const { return {id, version}; }
    // Missing keys give empty views; a key whose Value is not a string throws bad_variant_access.
    static Identity key_from_parameters(const tavix::ser::Dictionary& parameters);

    // The lobby of (name, type), made when absent; a lobby of the SQL type may throw while it sets
    // up its database, and nothing is then entered.
    std::shared_ptr<Lobby> get_lobby(std::pair<std::string_view, unsigned char> name_and_type);
    // Rooms of the App over all its lobbies.
    std::size_t game_count() const;
    // The App's clients in this process: connections whose persistent record names it, plus its
    // stored records. Authentication's per-application limit compares it with `max_peers`.
    std::size_t peer_count() const;

    // (lobby name viewing the Lobby's own name, lobby type) to the Lobby.
    using LobbyMap = tavix::flat_map<std::pair<std::string_view, std::uint8_t>, std::weak_ptr<Lobby>>;

    AppSettings settings;
    LobbyMap lobbies;
    // Game id (viewing the room's own id) to the room: ids are unique per App, not per lobby.
    std::unordered_map<std::string_view, std::weak_ptr<Game>> games;
    ServerManager& server;
    // View the texts of the registry key.
    std::string_view id;
    std::string_view version;

  private:
    struct Deleter;
    struct LobbyDeleter;
    App(ServerManager& server, std::string_view id, std::string_view version);
    ~App() = default;
};

}  // namespace server
