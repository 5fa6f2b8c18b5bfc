#pragma once

#include <memory>
#include <string>

#include "tavix/server/game.hpp"

namespace server {

class App;
class Game;

// Authenticated client data that outlives a connection. Its presence on a Peer is what
// "authenticated" means to every handler.
struct PeerPersistent {
    GameKey game_key;
    // Owns the texts the views of `game_key` point into once the record outlives its request.
    std::string key_storage;
    std::shared_ptr<Game> game;
    std::shared_ptr<App> app;
    std::string user_id;
    std::string token;
};

}  // namespace server
