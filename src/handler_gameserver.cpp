#include "handler_gameserver.hpp"

#include <utility>

namespace server {

GameServerHandler::GameServerHandler(ServerManager& server_manager, std::shared_ptr<Peer> peer)
    : HandlerBase(server_manager, std::move(peer)) {}

}  // namespace server
