#include "app.hpp"

#include "lobby.hpp"
#include "server_manager.hpp"

namespace server {

namespace {

using KeyView = std::pair<std::string_view, std::string_view>;

}  // namespace

// Erases the App's registry entry before the App goes, so the registry never names a dead App for
// longer than this call. An entry that meanwhile refers to a live App is not this App's.
struct App::Deleter {
    ServerManager* server;

    void operator()(App* app) const {
        const KeyView key{app->id, app->version};
        auto it = server->apps.find(key);
        if (it != server->apps.end() && it->second.expired()) {
            // The views point into this key: the App must not read them afterwards.
            server->apps.erase(it);
        }
        delete app;
    }
};

App::App(ServerManager& server, std::string_view id, std::string_view version)
    : server(server), id(id), version(version) {}

std::shared_ptr<App> App::get(ServerManager& server, const std::string& id, const std::string& version) {
    auto& registry = server.apps;
    auto it = registry.find(KeyView{id, version});
    if (it != registry.end()) {
        if (auto live = it->second.lock()) {
            return live;
        }
        registry.erase(it);
    }
    it = registry.emplace(AppKey{id, version}, std::weak_ptr<App>{}).first;
    // From here on the deleter owns the entry: a refusal or an exception below drops the App,
    // and the deleter erases the entry again.
    std::shared_ptr<App> app(new App(server, it->first.first, it->first.second), Deleter{&server});
    if (!app->load_settings()) {
        return nullptr;
    }
    it->second = app;
    return app;
}

std::shared_ptr<App> App::find(ServerManager& server, const std::string& id, const std::string& version) {
    auto& registry = server.apps;
    auto it = registry.find(KeyView{id, version});
    if (it == registry.end()) {
        return nullptr;
    }
    if (auto live = it->second.lock()) {
        return live;
    }
    registry.erase(it);
    return nullptr;
}

std::vector<std::shared_ptr<App>> App::get_all(ServerManager& server) {
    std::vector<std::shared_ptr<App>> all;
    all.reserve(server.apps.size());
    for (const auto& [key, weak] : server.apps) {
        if (auto live = weak.lock()) {
            all.push_back(std::move(live));
        }
    }
    return all;
}

std::shared_ptr<App> App::lock_self() {
    return find(server, std::string(id), std::string(version));
}

bool App::load_settings() {
    if (server.settings) {
        auto stored = server.settings->get_app_settings(std::string(id));
        if (!stored) {
            return false;
        }
        settings = std::move(*stored);
    }
    if (settings.max_peers_per_game == 0) {
        settings.max_peers_per_game = server.max_game_peers;
    }
    if (settings.max_room_footprint_bytes == AppSettings::unset_limit) {
        settings.max_room_footprint_bytes = server.max_room_footprint_bytes;
    }
    if (settings.max_room_footprint_complexity == AppSettings::unset_limit) {
        settings.max_room_footprint_complexity = server.max_room_footprint_complexity;
    }
    if (settings.max_room_footprint_exceed_action == 0) {
        settings.max_room_footprint_exceed_action = server.max_room_footprint_exceed_kill ? 2 : 1;
    }
    return true;
}

void App::write_identity(tavix::ser::Dictionary& parameters) const {
    parameters[app_id_key] = tavix::ser::Value(std::string(id));
    parameters[app_version_key] = tavix::ser::Value(std::string(version));
}

App::Identity App::key_from_parameters(const tavix::ser::Dictionary& parameters) {
    Identity identity;
    for (const auto& [key, value] : parameters) {
        if (key == app_id_key) {
            identity.first = value.get<std::string>();
        } else if (key == app_version_key) {
            identity.second = value.get<std::string>();
        }
    }
    return identity;
}

// ---- lobbies ----

// Erases the lobby's entry, then destroys it; the Lobby still holds this App while it goes, so the
// App outlives the erase.
struct App::LobbyDeleter {
    App* app;

    void operator()(Lobby* lobby) const {
        auto& map = app->lobbies;
        auto it = map.find({std::string_view(lobby->name), lobby->type});
        if (it != map.end() && it->second.expired()) {
            map.erase(it);
        }
        delete lobby;
    }
};

std::shared_ptr<Lobby> App::get_lobby(std::pair<std::string_view, unsigned char> name_and_type) {
    const auto [name, type] = name_and_type;
    if (auto it = lobbies.find({name, type}); it != lobbies.end()) {
        if (auto live = it->second.lock()) {
            return live;
        }
        // The entry's key views the dying lobby's name.
        lobbies.erase(it);
    }
    std::shared_ptr<Lobby> lobby(new Lobby(lock_self(), std::string(name), type), LobbyDeleter{this});
    lobbies.try_emplace({std::string_view(lobby->name), type}) = lobby;
    return lobby;
}

std::size_t App::game_count() const {
    std::size_t count = 0;
    for (const auto& [key, weak] : lobbies) {
        if (const auto lobby = weak.lock()) {
            count += lobby->games.size();
        }
    }
    return count;
}

std::size_t App::peer_count() const {
    // A record is in one place at a time, on a connection or in the store, so each client counts
    // once. Actors are connections of this process and are counted as such, not again per room;
    // connections of every server type count, authenticated ones only.
    std::size_t count = 0;
    for (const auto& handler : server.handlers) {
        const Peer* peer = handler->peer.get();
        if (peer != nullptr && peer->persistent && peer->persistent->app.get() == this) {
            ++count;
        }
    }
    for (const auto& record : server.persistent_peers) {
        if (record->app.get() == this) {
            ++count;
        }
    }
    return count;
}

}  // namespace server
