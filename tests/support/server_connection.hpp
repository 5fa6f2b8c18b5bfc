#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config.hpp"
#include "serialization/message.hpp"
#include "serialization/protocol.hpp"
#include "server_manager.hpp"
#include "support/capture_sink.hpp"
#include "transport/rudp_peer.hpp"

namespace support {

// One server-side connection without a network: a transport peer accepted from a fixed address,
// connected the way a port connects it (the manager builds the handler while the transport reports
// connected), writing into a capture sink. A client codec encodes what the test sends and decodes
// what the server answered.
class ServerConnection {
  public:
    static constexpr std::uint32_t origin_ms = 1'000'000;

    ServerConnection(server::ServerManager& manager, const server::ServerConfig& entry,
                     std::uint16_t peer_id = 1, std::uint16_t remote_port = 40001);

    struct Received {
        std::uint8_t channel = 0;
        bool reliable = false;
        tavix::ser::Message message;
    };

    // Delivers one payload to the connection's command callback, as the transport would.
    // `flags` is the command header's: bit 0 reliable, bit 1 unsequenced.
    void deliver(std::span<const std::uint8_t> payload, std::uint8_t channel = 0, std::uint8_t flags = 1);
    // Encodes with the client codec, then delivers.
    void deliver(const tavix::ser::Message& message, std::uint8_t channel = 0);
    void deliver_operation(std::uint8_t opcode, tavix::ser::Dictionary parameters = {},
                           std::uint8_t channel = 0, bool encrypted = false);
    void deliver_internal(std::uint8_t opcode, tavix::ser::Dictionary parameters = {},
                          std::uint8_t channel = 0);

    // Flushes the transport peer and decodes every data command it sent with the client codec.
    std::vector<Received> take_received();

    // Flushes the transport peer and acknowledges every reliable command it sent, dropping what was
    // sent unread: a load driver keeps the connection's send window open this way.
    void acknowledge_all();

    // Runs the key exchange with the server's handler; true when both sides hold the key.
    bool exchange_keys();

    // The handler the manager built for this connection, or null once it has been removed.
    server::HandlerBase* handler() const;

    server::ServerManager& manager;
    tavix::test::CaptureSink sink;
    // Fragments of messages not yet whole, by their first sequence number.
    struct Partial {
        std::vector<std::uint8_t> bytes;
        std::uint32_t received = 0;
    };
    std::map<std::uint32_t, Partial> partials;
    std::shared_ptr<tavix::rudp::RudpPeer> transport;
    std::unique_ptr<tavix::ser::IProtocol> client_codec;
};

// A configuration without ports and without the banner, for managers built inside tests.
server::ServerManagerConfig quiet_config();

server::ServerConfig entry_of(server::ServerType type, std::uint16_t port);

// Every new connection of `manager` gets a Handler instead of its server type's handler.
template <class Handler>
void use_handler(server::ServerManager& manager) {
    manager.handler_factory = [](server::ServerManager& m, std::shared_ptr<server::Peer> peer,
                                 const server::ServerConfig&) {
        return std::make_unique<Handler>(m, std::move(peer));
    };
}

// A handler whose disconnect hook fails.
class FailingDisconnectHandler : public server::HandlerBase {
  public:
    using HandlerBase::HandlerBase;
    void HandleDisconnect() override;
};

}  // namespace support
