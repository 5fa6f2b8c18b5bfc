#pragma once

#include <memory>

#include "handler_base.hpp"

namespace server {

// The handler of every connection on a game-server port.
class GameServerHandler : public HandlerBase {
  public:
    GameServerHandler(ServerManager& server_manager, std::shared_ptr<Peer> peer);
};

}  // namespace server
