#pragma once

#include <memory>

#include "handler_base.hpp"

namespace server {

// The handler of every connection on a master-server port.
class MasterServerHandler : public HandlerBase {
  public:
    MasterServerHandler(ServerManager& server_manager, std::shared_ptr<Peer> peer);
};

}  // namespace server
