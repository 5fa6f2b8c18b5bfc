#include "support/room_world.hpp"

#include <stdexcept>
#include <utility>

#include "tavix/server/peer_persistence.hpp"

namespace support {

server::ServerManagerConfig room_config() {
    auto config = quiet_config();
    auto entry = entry_of(server::ServerType::GameServer, 5056);
    entry.external_address = room_server_address;
    entry.skip = true;
    config.servers.push_back(entry);
    return config;
}

RoomWorld::RoomWorld(server::ServerManagerConfig config)
    : game_entry(entry_of(server::ServerType::GameServer, 5056)) {
    manager = std::make_unique<server::ServerManager>(std::move(config));
    manager->socket_wait_ms = 1;
}

RoomWorld::~RoomWorld() {
    // Connections refer to the manager; it goes first, destroying the handlers they built.
    manager.reset();
    connections.clear();
}

std::shared_ptr<server::App> RoomWorld::app(const std::string& id, const std::string& version) {
    auto result = server::App::get(*manager, id, version);
    if (!result) {
        throw std::runtime_error("no App for " + id);
    }
    return result;
}

std::shared_ptr<server::Lobby> RoomWorld::lobby(const std::shared_ptr<server::App>& owner,
                                                const std::string& name, std::uint8_t type) {
    return owner->get_lobby({name, type});
}

std::shared_ptr<server::Game> RoomWorld::room(const std::string& id,
                                              const std::shared_ptr<server::App>& owner) {
    auto result = lobby(owner)->create_game(id, room_server_address, false);
    if (!result) {
        throw std::runtime_error("room refused: " + result.error().debug_message.value_or(""));
    }
    (*result)->created = true;
    return *result;
}

std::shared_ptr<server::Peer> RoomWorld::connect_anonymous() {
    const auto id = static_cast<std::uint16_t>(connections.size() + 1);
    connections.push_back(
        std::make_unique<ServerConnection>(*manager, game_entry, id, static_cast<std::uint16_t>(40000 + id)));
    return connections.back()->handler()->peer;
}

std::shared_ptr<server::Peer> RoomWorld::connect(const std::string& user_id,
                                                 const std::shared_ptr<server::App>& owner) {
    auto peer = connect_anonymous();
    peer->persistent = server::make_persistent_peer();
    peer->persistent->user_id = user_id;
    peer->persistent->app = owner;
    return peer;
}

ServerConnection& RoomWorld::connection_of(const server::Peer& peer) {
    for (auto& c : connections) {
        if (c->transport == peer.rudp_peer) {
            return *c;
        }
    }
    throw std::runtime_error("not a connection of this world");
}

std::int32_t RoomWorld::seat(server::Game& game, const std::shared_ptr<server::Peer>& peer) {
    auto actor = game.make_peer(peer);
    if (actor.actor_id == 0) {
        return 0;
    }
    const auto* stored = game.add_peer(std::move(actor));
    return stored == nullptr ? 0 : stored->actor_id;
}

void RoomWorld::run_due_tasks() {
    server::expire_persistent_peers(*manager);
    for (;;) {
        const auto before = manager->tasks.size();
        if (before == 0 || manager->elapsed_ms() <= manager->tasks.front().due) {
            return;
        }
        manager->run_due_task();
    }
}

void RoomWorld::advance_ms(std::int64_t ms) {
    clock.advance_ms(ms);
    run_due_tasks();
}

tavix::ser::Value byte_key(std::uint8_t key) {
    return tavix::ser::Value(static_cast<unsigned char>(key));
}

tavix::ser::Hashtable table(std::initializer_list<std::pair<tavix::ser::Value, tavix::ser::Value>> entries) {
    tavix::ser::Hashtable result;
    for (const auto& [k, v] : entries) {
        result.insert_or_assign(k, v);
    }
    return result;
}

}  // namespace support
