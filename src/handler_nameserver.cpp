#include "handler_nameserver.hpp"

#include <utility>

namespace server {

NameServerHandler::NameServerHandler(ServerManager& server_manager, std::shared_ptr<Peer> peer)
    : HandlerBase(server_manager, std::move(peer)) {}

}  // namespace server
