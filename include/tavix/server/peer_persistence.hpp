#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tavix/server/game.hpp"

namespace server {

class App;
class Game;
class ServerManager;

// Authenticated client data that outlives a connection. Its presence on a Peer is what
// "authenticated" means to every handler.
struct PeerPersistent {
    PeerPersistent() = default;
    // Ends the place this record reserved in a room, if that room still waits for the user.
    ~PeerPersistent();
    PeerPersistent(const PeerPersistent&) = delete;
    PeerPersistent& operator=(const PeerPersistent&) = delete;

    GameKey game_key;
    // Owns the texts the views of `game_key` point into once the record outlives its request.
    std::string key_storage;
    std::shared_ptr<Game> game;
    std::shared_ptr<App> app;
    std::string user_id;
    std::string token;
    // The room in whose expected users this record holds a place (Game::reserve). Kept apart from
    // `game`: storing drops the reference to a created room, but the place stays until the user
    // joins, the record reserves elsewhere or the record goes.
    std::weak_ptr<Game> reservation;

    // Gives the key its own storage (rebase_views).
    void keep_key();
    // Ends the reservation now.
    void end_reservation();
};

// How long a stored record waits for its token to be presented.
inline constexpr std::uint32_t persistent_peer_ttl_ms = 30000;

// 32 characters drawn uniformly from the 62 letters and digits, straight from the system's random
// source.
std::string generate_token();

// An empty record with a new token.
std::unique_ptr<PeerPersistent> make_persistent_peer();

// Keeps a record for the next server; a record without an App is dropped.
void store_persistent_peer(ServerManager& manager, std::unique_ptr<PeerPersistent>&& record);

// The oldest stored record with this token, taken out of the store; null when there is none or its
// token's expiry is due. With `reissue` it gets a new token.
std::unique_ptr<PeerPersistent> take_persistent_peer(ServerManager& manager, std::string_view token,
                                                     bool reissue);

// The oldest stored record holding this room lets go of it.
void release_persistent_game(ServerManager& manager, const Game* game);

// Tells the other processes about a record; the record stays where it is.
void send_persistent_peer(ServerManager& manager, const PeerPersistent& record);

// Removes every stored record whose token has come due; the manager calls it every tick.
void expire_persistent_peers(ServerManager& manager);

}  // namespace server
