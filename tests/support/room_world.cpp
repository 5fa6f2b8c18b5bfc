/*
 * Sets up a server manager on a fake clock and fills it with apps, lobbies, rooms and connected
 * peers without opening the game port. A usual path is app(), room(), connect() and then seat(),
 * with failures to create an app or room thrown as exceptions. Time moves only when a test
 * advances the clock, and due tasks run right after that in the same thread.
 */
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

Seats::Seats(server::ServerManager& manager)
    : seats_manager(&manager), game_entry(entry_of(server::ServerType::GameServer, 5056)) {}

ManagerOnFakeClock::ManagerOnFakeClock(server::ServerManagerConfig config, server::IPC parent_link) {
    manager = std::make_unique<server::ServerManager>(std::move(config), std::move(parent_link));
    manager->socket_wait_ms = 1;
}

// Seats takes a reference to the manager, so the base that creates it has to be constructed first.
RoomWorld::RoomWorld(server::ServerManagerConfig config, server::IPC parent_link)
    : ManagerOnFakeClock(std::move(config), std::move(parent_link)), Seats(*manager) {}

RoomWorld::~RoomWorld() {
    // The handlers' transports write into the connections: the manager goes first.
    manager.reset();
}

std::shared_ptr<server::App> Seats::app(const std::string& id, const std::string& version) {
    auto result = server::App::get(*seats_manager, id, version);
    if (!result) {
        throw std::runtime_error("no App for " + id);
    }
    return result;
}

std::shared_ptr<server::Lobby> Seats::lobby(const std::shared_ptr<server::App>& owner,
                                            const std::string& name, std::uint8_t type) {
    return owner->get_lobby({name, type});
}

std::shared_ptr<server::Game> Seats::room(const std::string& id, const std::shared_ptr<server::App>& owner,
                                          const std::string& address) {
    auto result = lobby(owner)->create_game(id, address, false);
    if (!result) {
        throw std::runtime_error("room refused: " + result.error().debug_message.value_or(""));
    }
    (*result)->created = true;
    return *result;
}

std::shared_ptr<server::Peer> Seats::connect_anonymous() {
    // The id follows the number of connections so far: the third one gets id 3 and 40003 as its
    // last argument.
    const auto id = static_cast<std::uint16_t>(connections.size() + 1);
    connections.push_back(std::make_unique<ServerConnection>(*seats_manager, game_entry, id,
                                                             static_cast<std::uint16_t>(40000 + id)));
    return connections.back()->handler()->peer;
}

std::shared_ptr<server::Peer> Seats::connect(const std::string& user_id,
                                             const std::shared_ptr<server::App>& owner) {
    auto peer = connect_anonymous();
    // Fills in by hand the identity that authentication would otherwise supply, so no operation is
    // exchanged.
    peer->persistent = server::make_persistent_peer();
    peer->persistent->user_id = user_id;
    peer->persistent->app = owner;
    return peer;
}

ServerConnection& Seats::connection_of(const server::Peer& peer) {
    for (auto& c : connections) {
        // Matches by transport identity, so the peer has to come from one of this world's own
        // connections.
        if (c->transport == peer.rudp_peer) {
            return *c;
        }
    }
    throw std::runtime_error("not a connection of this world");
}

std::int32_t Seats::seat(server::Game& game, const std::shared_ptr<server::Peer>& peer) {
    auto actor = game.make_peer(peer);
    // An actor id of 0 means no seat was given, and such an actor is never added to the game.
    if (actor.actor_id == 0) {
        return 0;
    }
    const auto* stored = game.add_peer(std::move(actor));
    // Reads the id from the stored actor because the local one has been moved from.
    return stored == nullptr ? 0 : stored->actor_id;
}

void run_due_tasks(server::ServerManager& manager) {
    server::expire_persistent_peers(manager);
    // The comparison is strict: a task due at 500 stays queued at 500 and runs at 501. The front
    // is looked at afresh each round, so a task that a run puts there is run too if already due.
    while (!manager.tasks.empty() && manager.elapsed_ms() > manager.tasks.front().due) {
        manager.run_due_task();
    }
}

void RoomWorld::run_due_tasks() {
    // The qualifier is needed, since the plain name would find this member function, which takes
    // no argument.
    support::run_due_tasks(*manager);
}

void RoomHoldingHandler::HandleDisconnect() {
    if (room) {
        // Leaves the room before the base class handles the disconnect, while `peer` is still at
        // hand. Resetting `room` keeps a repeated call from removing the peer twice.
        room->remove_peer(peer.get());
        room.reset();
    }
    HandlerBase::HandleDisconnect();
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
        // With a repeated key the later entry wins, where insert() would keep the first.
        result.insert_or_assign(k, v);
    }
    return result;
}

}  // namespace support
