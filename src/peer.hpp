#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <spdlog/logger.h>

#include "serialization/protocol.hpp"
#include "tavix/server/peer_persistence.hpp"
#include "tavix/server/transport_protocol.hpp"
#include "transport/rudp_options.hpp"
#include "transport/rudp_peer.hpp"

namespace server {

// The server side of one client connection. Its handler holds the only strong reference.
class Peer {
  public:
    Peer() = default;
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Queues a serialized message on the transport; a peer that is not connected sends nothing.
    void send(const std::vector<std::uint8_t>& bytes, const tavix::rudp::RudpSendOptions& options);

    // Graceful disconnect: the handler hears of disconnecting and disconnected before this returns.
    void disconnect();

    std::unique_ptr<tavix::ser::IProtocol> protocol;
    std::shared_ptr<tavix::rudp::RudpPeer> rudp_peer;
    std::shared_ptr<spdlog::logger> logger;
    std::unique_ptr<PeerPersistent> persistent;
    std::uint8_t transport_protocol = tavix::ITransportProtocol::UDP;
};

}  // namespace server
