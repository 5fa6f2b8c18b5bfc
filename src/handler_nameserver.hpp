#pragma once

#include <memory>

#include "handler_base.hpp"

namespace server {

// The handler of every connection on a name-server port: authenticates a client, hands it a
// master-server address for its transport, and lists the regions before it authenticates.
class NameServerHandler : public HandlerBase {
  public:
    NameServerHandler(ServerManager& server_manager, std::shared_ptr<Peer> peer);

    void HandleOperationRequest(tavix::ser::OperationRequestMessage&& request, bool encrypted,
                                const tavix::rudp::RudpCommandHeader& header) override;

  private:
    void Authenticate(const tavix::ser::OperationRequestMessage& request, bool encrypted,
                      const tavix::rudp::RudpCommandHeader& header);
    void GetRegions(const tavix::ser::OperationRequestMessage& request);
    // One pick among the master servers, in the address form of this connection's transport.
    std::string_view master_address() const;
};

}  // namespace server
