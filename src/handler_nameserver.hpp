#pragma once

#include <memory>

#include "handler_base.hpp"

namespace server {

// The handler of every connection on a name-server port.
class NameServerHandler : public HandlerBase {
  public:
    NameServerHandler(ServerManager& server_manager, std::shared_ptr<Peer> peer);
};

}  // namespace server
