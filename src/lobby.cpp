#include "lobby.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "app.hpp"
#include "sql_lobby.hpp"

namespace server {

namespace {

Lobby::CreateResult refuse(std::int16_t code, const char* text) {
    tavix::ser::OperationResponseMessage response;
    response.opcode = 227;
    response.return_code = code;
    response.debug_message = text;
    return tl::unexpected(std::move(response));
}

// Front to back. The next position is taken before each call and the callback is called through a
// copy: a listener may remove itself while it runs.
template <class Member, class Argument>
void notify(Lobby::Listeners& listeners, Member member, const Argument& argument) {
    for (auto it = listeners.begin(); it != listeners.end();) {
        auto next = std::next(it);
        if (const auto& callback = (*it).*member) {
            auto copy = callback;
            copy(argument);
        }
        it = next;
    }
}

}  // namespace

Lobby::Lobby(std::shared_ptr<App> owner, std::string lobby_name, std::uint8_t lobby_type)
    : app(std::move(owner)), name(std::move(lobby_name)), type(lobby_type) {
    if (type == sql_lobby_type) {
        setup_database();
    }
}

Lobby::~Lobby() {
    close_database();
    listeners.clear();
    games.clear();
    name.clear();
    app.reset();
}

// ---- the SQL lobby: its database and the client filters ----

void Lobby::setup_database() {
    sql = std::make_unique<SqlLobby>(*this);
    database = sql->database().handle();
}

void Lobby::close_database() {
    database = nullptr;
    sql.reset();
}

std::vector<std::string> Lobby::query_games(const std::string& filter) {
    if (!sql) {
        throw std::runtime_error("SQL filters need a lobby of type 2");
    }
    return sql->query_games(filter);
}

// ---- rooms ----

Lobby::CreateResult Lobby::create_game(std::string id, std::string_view server_address, bool join_if_exists) {
    if (id.empty()) {
        return refuse(GameReturnCode::GameDoesNotExist, "Game id can't be empty");
    }
    if (const auto it = app->games.find(id); it != app->games.end()) {
        auto existing = it->second.lock();
        if (!existing) {
            // A room whose deleter is still running: its key views the dying room's id.
            app->games.erase(it);
        } else if (join_if_exists) {
            return existing;
        } else {
            return refuse(GameReturnCode::GameIdAlreadyExists, "Game id already exists");
        }
    }
    const auto limit = app->settings.max_game_count;
    if (limit != 0 && app->game_count() >= limit) {
        return refuse(GameReturnCode::MaxGameCountReached, "Game count limit reached!");
    }
    std::shared_ptr<Game> game(new Game(shared_from_this(), std::move(id), server_address),
                               &Lobby::delete_game);
    app->games.emplace(std::string_view(game->id), std::weak_ptr<Game>(game));
    games.push_back(game);
    notify_update(game);
    return game;
}

void Lobby::delete_game(Game* game) {
    // Held for the deleter's whole run: the room's destructor still reaches its lobby and App.
    const auto lobby = game->lobby;
    if (game->is_visible) {
        lobby->notify_remove(game);
    }
    auto& rooms = lobby->app->games;
    if (const auto it = rooms.find(std::string_view(game->id)); it != rooms.end()) {
        // Only this room's own entry: an id reused by a newer room keeps its entry.
        if (it->second.expired()) {
            rooms.erase(it);
        }
    }
    // The weak references can no longer be locked here, so the room's own entry cannot be told by
    // its address; the expired entries are exactly the rooms being deleted, this one among them.
    std::erase_if(lobby->games, [](const std::weak_ptr<Game>& entry) { return entry.expired(); });
    delete game;
}

std::size_t Lobby::peer_count() const {
    std::size_t count = 0;
    for (const auto& entry : games) {
        if (const auto game = entry.lock()) {
            count += game->actor_count();
        }
    }
    return count;
}

void Lobby::write_identity(tavix::ser::Dictionary& parameters) const {
    parameters[213] = tavix::ser::Value(name);
    parameters[212] = tavix::ser::Value(static_cast<unsigned char>(type));
    app->write_identity(parameters);
}

LobbyKey Lobby::key() const {
    const auto [id, version] = app->key();
    return {id, version, name, type};
}

Lobby::Listeners::iterator Lobby::add_listener(GameListUpdateHandler handler) {
    return listeners.insert(listeners.begin(), std::move(handler));
}

void Lobby::remove_listener(Listeners::iterator position) {
    listeners.erase(position);
}

void Lobby::notify_update(const std::shared_ptr<Game>& game) {
    notify(listeners, &GameListUpdateHandler::on_update, game);
}

void Lobby::notify_remove(Game* game) {
    notify(listeners, &GameListUpdateHandler::on_remove, game);
}

}  // namespace server
