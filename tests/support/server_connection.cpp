/*
 * Stands in for a remote client by calling the transport peer's callbacks directly and reading its
 * output from a capture sink. Incoming payloads are wrapped in a command and passed to the peer's
 * command callback, so they skip datagram parsing and sequencing. Outgoing data takes the peer's
 * real flush, then is decoded, joined from fragments where needed, and turned into messages by the
 * client codec. Reading and acknowledging both empty the same sink, so what one of them takes the
 * other no longer sees.
 */
#include "support/server_connection.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "serialization/binary_v18.hpp"
#include "transport/rudp_endpoint.hpp"

namespace support {

using tavix::rudp::RudpCommand;
using tavix::rudp::RudpCommandHeader;
using tavix::rudp::RudpCommandType;
using tavix::rudp::RudpConnectionState;

// Brings the peer to the connected state inside the constructor: it accepts the connection, then
// receives a handmade acknowledgement of its handshake command. The state callback must be set
// before that, because the change to connected is what makes the manager build the handler.
ServerConnection::ServerConnection(server::ServerManager& m, const server::ServerConfig& entry,
                                   std::uint16_t peer_id, std::uint16_t remote_port)
    : manager(m), client_codec(std::make_unique<tavix::ser::BinaryV18>()) {
    tavix::rudp::RudpOptions options;
    options.time_base = origin_ms;
    transport = std::make_shared<tavix::rudp::RudpPeer>(options);
    // The callback is stored in the peer itself, so a shared pointer captured here would make the
    // peer own itself and never be freed.
    std::weak_ptr<tavix::rudp::RudpPeer> weak = transport;
    // As the port does: the handler is built while the transport reports connected.
    transport->on_state_change = [this, weak, &entry](RudpConnectionState state) {
        if (state == RudpConnectionState::connected) {
            if (auto peer = weak.lock()) {
                manager.on_new_peer(peer, entry);
            }
        }
    };
    transport->accept(sink, tavix::rudp::RudpEndpoint::parse("127.0.0.1", remote_port), peer_id, 0xA1B2C3D4u,
                      origin_ms);
    // Only the header matters, since it is used to build the acknowledgement. If the peer does not
    // accept sequence 1 on channel 255 as its own handshake command, it stays unconnected and the
    // check below throws.
    RudpCommandHeader verify;
    verify.type = RudpCommandType::VerifyConnect;
    verify.channel_id = 255;
    verify.flags = 1;
    verify.reliable_seq = 1;
    transport->set_clock(origin_ms + 10);
    transport->handle_ack(tavix::rudp::make_ack(verify, 0).header);
    if (transport->state != RudpConnectionState::connected) {
        throw std::runtime_error("test connection did not reach the connected state");
    }
    // Drops what was sent during the handshake, so a test's first read does not begin with it.
    sink.sent.clear();
}

void ServerConnection::deliver(std::span<const std::uint8_t> payload, std::uint8_t channel,
                               std::uint8_t flags) {
    RudpCommandHeader header;
    // Only bit 0 picks the type: flags 1 and 3 give Reliable, 0 and 2 give Unreliable. The full
    // flags value still travels in the header.
    header.type = (flags & 1) != 0 ? RudpCommandType::Reliable : RudpCommandType::Unreliable;
    header.channel_id = channel;
    header.flags = flags;
    RudpCommand command(header, payload);
    // Called through a copy, so a handler that replaces or clears on_command while it runs does
    // not destroy the function being executed. With no callback set, the payload is dropped
    // silently.
    auto callback = transport->on_command;
    if (callback) {
        callback(std::move(command));
    }
}

// Leaves the flags at their default of 1, so every encoded message goes in as reliable. An
// encoding failure throws instead of reaching the server.
void ServerConnection::deliver(const tavix::ser::Message& message, std::uint8_t channel) {
    auto bytes = client_codec->serialize_message(message);
    if (!bytes) {
        throw std::runtime_error("test message does not encode: " + bytes.error().message);
    }
    deliver(std::span<const std::uint8_t>(bytes->data(), bytes->size()), channel);
}

void ServerConnection::deliver_operation(std::uint8_t opcode, tavix::ser::Dictionary parameters,
                                         std::uint8_t channel, bool encrypted) {
    tavix::ser::Message message;
    auto& request = message.emplace<tavix::ser::message_kind::operation_request>();
    request.opcode = opcode;
    request.parameters = std::move(parameters);
    // Has to be set before deliver, because the codec encodes the message there.
    message.encrypted = encrypted;
    deliver(message, channel);
}

void ServerConnection::deliver_internal(std::uint8_t opcode, tavix::ser::Dictionary parameters,
                                        std::uint8_t channel) {
    tavix::ser::Message message;
    auto& request = message.emplace<tavix::ser::message_kind::internal_operation_request>();
    request.opcode = opcode;
    request.parameters = std::move(parameters);
    deliver(message, channel);
}

// Empties the sink, so a second call returns only what was sent since. Messages come out in the
// order their last or only command was sent.
std::vector<ServerConnection::Received> ServerConnection::take_received() {
    // Adding the peer's origin to its relative clock gives flush the current time without
    // advancing it: 1,000,000 and 10 make 1,000,010.
    transport->flush(false, transport->time_origin + transport->now_ms());
    std::vector<Received> out;
    for (const auto& datagram : sink.take_decoded()) {
        for (const auto& command : datagram.commands) {
            const auto type = command.header.type;
            if (type == RudpCommandType::Fragment || type == RudpCommandType::ReliableUnsequencedFragment) {
                // Reassembled here: a large answer arrives as fragments of one message.
                const auto& h = command.header;
                // The map outlives the call, so a message whose fragments are spread over several
                // flushes is finished by a later read.
                auto& partial = partials[h.fragment_start_seq];
                partial.bytes.resize(h.fragment_total_length);
                auto piece = command.payload();
                // Checked before the copy, which would otherwise write past the buffer: for a
                // 2000-byte message, offset 1200 with a 900-byte piece ends at 2100 and throws.
                if (h.fragment_offset + piece.size() > partial.bytes.size()) {
                    throw std::runtime_error("server sent a fragment beyond its message");
                }
                std::copy(piece.begin(), piece.end(), partial.bytes.begin() + h.fragment_offset);
                // Of three fragments, the first two stop here and the third goes on to decoding.
                if (++partial.received < h.fragment_count) {
                    continue;
                }
                // The bytes are moved out first because `partial` refers into the map entry that
                // the next line erases.
                auto whole = std::move(partial.bytes);
                partials.erase(h.fragment_start_seq);
                auto decoded = client_codec->deserialize_message(
                    std::span<const unsigned char>(whole.data(), whole.size()));
                if (!decoded) {
                    throw std::runtime_error("server sent an undecodable message: " +
                                             decoded.error().message);
                }
                out.push_back(Received{h.channel_id, (h.flags & 1) != 0, std::move(*decoded)});
                continue;
            }
            // Commands of other types carry no message for the codec and are skipped.
            if (type != RudpCommandType::Reliable && type != RudpCommandType::Unreliable &&
                type != RudpCommandType::Unsequenced && type != RudpCommandType::ReliableUnsequenced) {
                continue;
            }
            auto payload = command.payload();
            auto decoded = client_codec->deserialize_message(
                std::span<const unsigned char>(payload.data(), payload.size()));
            if (!decoded) {
                throw std::runtime_error("server sent an undecodable message: " + decoded.error().message);
            }
            out.push_back(
                Received{command.header.channel_id, (command.header.flags & 1) != 0, std::move(*decoded)});
        }
    }
    return out;
}

// Needs an otherwise quiet connection: the answer must be the single message waiting, so unread
// earlier output makes this return false, and that output is consumed.
bool ServerConnection::exchange_keys() {
    auto request = client_codec->make_key_exchange_request();
    if (!request) {
        return false;
    }
    deliver(std::span<const std::uint8_t>(request->data(), request->size()));
    auto received = take_received();
    if (received.size() != 1 ||
        received[0].message.index() != tavix::ser::message_kind::internal_operation_response) {
        return false;
    }
    auto done = client_codec->handle_key_exchange_response(
        received[0].message.get<tavix::ser::message_kind::internal_operation_response>());
    return done.has_value() && client_codec->has_shared_key();
}

void ServerConnection::acknowledge_all() {
    transport->flush(false, transport->time_origin + transport->now_ms());
    for (const auto& datagram : sink.take_decoded()) {
        for (const auto& command : datagram.commands) {
            if ((command.header.flags & 1) != 0) {
                // The acknowledgement carries the sent time of the datagram that held the command.
                // Nothing is flushed afterwards, so data freed by these acknowledgements leaves
                // with the next flush.
                transport->handle_ack(
                    tavix::rudp::make_ack(command.header, datagram.header.sent_time).header);
            }
        }
    }
}

// Finds the handler by comparing transport pointers. The manager keeps ownership, so the result
// must not be used after the handler is removed.
server::HandlerBase* ServerConnection::handler() const {
    for (const auto& h : manager.handlers) {
        if (h->peer->rudp_peer == transport) {
            return h.get();
        }
    }
    return nullptr;
}

server::ServerConfig entry_of(server::ServerType type, std::uint16_t port) {
    server::ServerConfig entry;
    entry.type = type;
    entry.port = port;
    return entry;
}

void FailingDisconnectHandler::HandleDisconnect() {
    throw std::runtime_error("disconnect hook broke");
}

server::ServerManagerConfig quiet_config() {
    server::ServerManagerConfig config;
    config.NoBanner = true;
    return config;
}

}  // namespace support
