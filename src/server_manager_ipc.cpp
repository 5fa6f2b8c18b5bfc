// The server manager's side of child processes: starting and configuring a child, reading the
// links on both sides and relaying messages over them.

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "lobby.hpp"
#include "server_manager.hpp"
#include "subprocess.hpp"

namespace server {

ServerManagerConfig ServerManager::receive_config(IPC& parent_link) {
    return receive_child_config(parent_link, config_wait_ms);
}

void ServerManager::setup_subprocess(const ServerConfig& entry) {
    logger->info("Setting up {} on port {} as a subprocess", server_type_name(entry.type), entry.port);
    if (!handle_start_subprocess) {
        logger->error("handle_start_subprocess is not configured! Cannot start subprocess for port {}",
                      entry.port);
        return;
    }
    if (children.contains(entry.port)) {
        // One link per port: a second child for the port could never be told apart from the first.
        logger->error("A subprocess already serves port {}; the entry is not started again", entry.port);
        return;
    }
    auto pair = IPC::create_pair();
    if (!pair) {
        logger->error("Failed to create IPC socket pair for port {}", entry.port);
        return;
    }
    const std::uint16_t port = entry.port;
    IPC& link = children.emplace(port, std::move(*pair)).first->second;
    selector.add(
        link.socket, [this, port](SockSelector::Socket) { read_child_link(port); },
        SockSelector::default_flags);

    // A copy: the starter may be replaced while it runs.
    const auto start = handle_start_subprocess;
    start(std::to_string(link.child_socket));
    link.close_child();

    const auto config = make_child_config({.servers = servers,
                                           .enable_ipv6 = enable_ipv6,
                                           .max_connections = max_connections,
                                           .max_game_peers = max_game_peers,
                                           .tick_time_budget = tick_time_budget,
                                           .max_room_footprint_bytes = max_room_footprint_bytes,
                                           .max_room_footprint_complexity = max_room_footprint_complexity,
                                           .max_room_footprint_exceed_kill = max_room_footprint_exceed_kill,
                                           .settings_database = settings_database,
                                           .http_config = http_config},
                                          entry, link.socket);
    const auto fd = link.socket;
    auto message = make_config_message(config);
    if (!message) {
        logger->error("Failed to serialize config for subprocess on port {}: {}", port,
                      message.error().message);
        // Closing the link ends the child's wait at once instead of after its timeout.
        selector.remove(fd);
        link = IPC(IPC::invalid_socket);
        return;
    }
    try {
        link.send(*message);
    } catch (const std::exception& e) {
        // A child that never got its configuration is of no use; the other ports are served on.
        logger->error("Failed to send config to subprocess on port {}: {}", port, e.what());
        selector.remove(fd);
        link = IPC(IPC::invalid_socket);
    }
}

void ServerManager::on_ipc_message(IPC& source, const tavix::ser::Message& message) {
    current_ipc_source = &source;
    // Only event messages synchronise; every other kind is dropped.
    if (message.index() == tavix::ser::message_kind::event) {
        handle_ipc_sync(message.get<tavix::ser::message_kind::event>());
    }
}

void ServerManager::handle_ipc_sync(const tavix::ser::EventMessage& message) {
    switch (message.code) {
        case IpcGameEvent::GameUpdate:
            apply_game_update(message);
            break;
        case IpcGameEvent::GameRemoved:
            apply_game_removed(message);
            break;
        case IpcGameEvent::PersistentPeer:
            apply_persistent_peer(message);
            break;
        default:
            break;
    }
}

namespace {

auto find_synced(std::vector<ServerManager::SyncedGame>& games, const GameKey& key) {
    return std::find_if(games.begin(), games.end(), [&key](const ServerManager::SyncedGame& synced) {
        return synced.game->matches_key(key);
    });
}

}  // namespace

void ServerManager::apply_game_update(const tavix::ser::EventMessage& message) {
    const auto& parameters = message.parameters;
    const auto key = GameKey::from_parameters(parameters);
    std::shared_ptr<Game> game;
    bool is_new = false;
    if (const auto it = find_synced(synced_games, key); it != synced_games.end()) {
        game = it->game;
    } else {
        const auto app = get_app(key);
        if (!app) {
            logger->error("Failed to synchronize game via IPC: Unable to get matching application");
            return;
        }
        std::shared_ptr<Lobby> lobby;
        try {
            lobby = get_lobby(app, key);
        } catch (const std::exception&) {
            lobby = nullptr;
        }
        if (!lobby) {
            logger->error("Failed to synchronize game via IPC: Unable to get matching lobby");
            return;
        }
        const auto* address = parameters.get_or_null(230).get_if<tavix::ser::value_index::string>();
        if (address == nullptr || address->empty()) {
            logger->error("Failed to synchronize game via IPC: Unable to get matching address");
            return;
        }
        auto created = lobby->create_game(std::string(key.game_id), *address, true);
        if (!created || !*created) {
            logger->error("Failed to synchronize game via IPC: Unable to create matching game");
            return;
        }
        game = std::move(*created);
        synced_games.push_back({game, current_ipc_source});
        is_new = true;
    }
    const auto* table = parameters.get_or_null(248).get_if<tavix::ser::value_index::hashtable>();
    if (table != nullptr && *table) {
        const auto& received = **table;
        if (const auto it =
                received.find(tavix::ser::Value(static_cast<unsigned char>(GameProperty::PlayerCount)));
            it != received.end()) {
            if (const auto* count = it->second.get_if<tavix::ser::value_index::byte>()) {
                game->remote_player_count = *count;
                if (*count != 0) {
                    game->created = true;
                }
            }
        }
        // The mirror's custom properties become exactly the received ones: keys the source dropped
        // must not stay listed here.
        game->properties.clear();
        game->set_properties(received);
    }
    if (is_new) {
        release_persistent_game(*this, game.get());
    }
}

void ServerManager::apply_game_removed(const tavix::ser::EventMessage& message) {
    const auto key = GameKey::from_parameters(message.parameters);
    const auto it = find_synced(synced_games, key);
    if (it == synced_games.end()) {
        return;
    }
    // Taken out of the list first: the room may go right here, and its removal is then relayed.
    const auto game = std::move(it->game);
    synced_games.erase(it);
    game->empty_room_ttl = 0;
}

void ServerManager::apply_persistent_peer(const tavix::ser::EventMessage& message) {
    const auto& parameters = message.parameters;
    const auto* token = parameters.get_or_null(221).get_if<tavix::ser::value_index::string>();
    if (token == nullptr) {
        logger->error("Failed to decode persistent peer received via IPC: Could not get token string");
        return;
    }
    const auto* user_id = parameters.get_or_null(225).get_if<tavix::ser::value_index::string>();
    if (user_id == nullptr) {
        logger->error("Failed to decode persistent peer received via IPC: Could not get user id string");
        return;
    }
    auto record = make_persistent_peer();
    record->token = *token;
    record->user_id = *user_id;
    const auto key = GameKey::from_parameters(parameters);
    record->app = get_app(key);
    if (!record->app) {
        logger->error("Failed to store persistent peer received via IPC: Could not get associated app");
        return;
    }
    std::shared_ptr<Lobby> lobby;
    try {
        lobby = get_lobby(record->app, key);
    } catch (const std::exception&) {
        lobby = nullptr;
    }
    if (lobby) {
        record->game_key = key;
        record->keep_key();
    }
    store_persistent_peer(*this, std::move(record));
}

void ServerManager::drop_mirrors_of(const IPC& link) {
    std::vector<std::shared_ptr<Game>> dropped;
    for (auto it = synced_games.begin(); it != synced_games.end();) {
        if (it->source == &link) {
            dropped.push_back(std::move(it->game));
            it = synced_games.erase(it);
        } else {
            ++it;
        }
    }
    if (dropped.empty()) {
        return;
    }
    logger->warn("Dropped {} rooms announced by a lost link", dropped.size());
    // As if a room-removed message had come for each: no keep-alive, and the removal is relayed to
    // the other links (never to the dead one, which is no longer connected).
    for (auto& game : dropped) {
        game->empty_room_ttl = 0;
        game.reset();
    }
}

bool ServerManager::has_ipc_links() const {
    if (parent_ipc.connected()) {
        return true;
    }
    return std::any_of(children.begin(), children.end(),
                       [](const auto& entry) { return entry.second.connected(); });
}

void ServerManager::send_on_link(IPC& link, const tavix::ser::Message& message, std::string_view which) {
    const auto fd = link.socket;
    try {
        link.send(message);
    } catch (const std::exception& e) {
        // Contained per link: one broken link must not end the publisher nor starve the others.
        logger->error("Failed to send IPC message to {}: {}", which, e.what());
        if (!link.connected()) {
            selector.remove(fd);
            drop_mirrors_of(link);
        }
    }
}

void ServerManager::broadcast_ipc(const tavix::ser::Message& message, bool to_parent, bool to_children) {
    if (to_parent && &parent_ipc != current_ipc_source && parent_ipc.connected()) {
        send_on_link(parent_ipc, message, "parent");
    }
    if (to_children) {
        for (auto& [port, link] : children) {
            if (&link != current_ipc_source && link.connected()) {
                send_on_link(link, message, "subprocess on port " + std::to_string(port));
            }
        }
    }
}

std::optional<std::string> ServerManager::apply_link_messages(IPC& link, std::string_view which) {
    std::optional<std::string> failure;
    while (link.connected()) {
        std::optional<tavix::ser::Message> message;
        try {
            message = link.receive();
        } catch (const std::exception& e) {
            if (link.connected()) {
                // One frame that does not decode is dropped; the next one may well.
                logger->warn("Dropped a message from {}: {}", which, e.what());
                continue;
            }
            failure = e.what();
            break;
        }
        if (!message) {
            break;
        }
        // Contained per message: one that cannot be applied must not cost the ones after it.
        try {
            on_ipc_message(link, *message);
        } catch (const std::exception& e) {
            logger->error("Failed to apply a message from {}: {}", which, e.what());
        }
        current_ipc_source = nullptr;
    }
    current_ipc_source = nullptr;
    return failure;
}

void ServerManager::read_child_link(std::uint16_t port) {
    const auto it = children.find(port);
    if (it == children.end()) {
        return;
    }
    const auto fd = it->second.socket;
    if (const auto failure = apply_link_messages(it->second, "subprocess on port " + std::to_string(port))) {
        logger->error("Lost the link to subprocess on port {}: {}", port, *failure);
        selector.remove(fd);
        drop_mirrors_of(it->second);
    }
}

void ServerManager::drain_parent_ipc() {
    // A failed parent link needs nothing here: the tick stops the loop once it finds it unconnected.
    if (parent_ipc.connected()) {
        apply_link_messages(parent_ipc, "the parent");
    }
}

void ServerManager::service_ipc_links() {
    // A child's link can report its end before the child can be collected, so ended children are
    // looked for on every tick, not only when a link fails.
    reap_subprocesses();
    // Bytes a full socket did not take are sent on as soon as it has room, not only with the next
    // message.
    auto flush = [this](IPC& link, std::string_view which) {
        const auto fd = link.socket;
        try {
            link.flush();
        } catch (const std::exception& e) {
            logger->error("Failed to send IPC message to {}: {}", which, e.what());
            selector.remove(fd);
            drop_mirrors_of(link);
        }
    };
    if (parent_ipc.has_pending_send()) {
        flush(parent_ipc, "parent");
    }
    for (auto& [port, link] : children) {
        if (link.has_pending_send()) {
            flush(link, "subprocess on port " + std::to_string(port));
        }
    }
}

}  // namespace server
