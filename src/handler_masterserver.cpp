#include "handler_masterserver.hpp"

#include <utility>

namespace server {

MasterServerHandler::MasterServerHandler(ServerManager& server_manager, std::shared_ptr<Peer> peer)
    : HandlerBase(server_manager, std::move(peer)) {}

}  // namespace server
