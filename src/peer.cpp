/*
 * Forwards sends and disconnects to the transport peer, and does nothing while none is set.
 */
#include "peer.hpp"

namespace server {

Peer::~Peer() = default;

void Peer::send(const std::vector<std::uint8_t>& bytes, const tavix::rudp::RudpSendOptions& options) {
    if (rudp_peer) {
        rudp_peer->send(std::span<const std::uint8_t>(bytes.data(), bytes.size()), options);
    }
}

void Peer::disconnect() {
    if (rudp_peer) {
        rudp_peer->disconnect(false);
    }
}

}  // namespace server
