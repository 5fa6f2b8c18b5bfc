#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handler_masterserver.hpp"
#include "serialization/message.hpp"
#include "support/room_world.hpp"
#include "support/server_connection.hpp"

namespace support {

inline constexpr const char* game_proxy_address = "ws://127.0.0.1:9056";

// A RoomWorld with master-server connections: a port entry of type MasterServer (not opened) and
// clients that talk to their handlers in-process.
struct MasterWorld : RoomWorld {
    MasterWorld();

    // One master-server connection; what the server sends collects in `inbox`.
    struct Client {
        ServerConnection* connection = nullptr;
        std::vector<tavix::ser::Message> inbox;

        void send(std::uint8_t opcode, tavix::ser::Dictionary parameters = {}, bool encrypted = false);
        // Moves what the server sent since the last call into the inbox.
        void collect();
        // The first response of `opcode` in the inbox (collected first), taken out.
        std::optional<tavix::ser::OperationResponseMessage> response(std::uint8_t opcode);
        // Sends and returns the response.
        std::optional<tavix::ser::OperationResponseMessage> request(std::uint8_t opcode,
                                                                    tavix::ser::Dictionary parameters = {},
                                                                    bool encrypted = false);
        // Every event of `code` in the inbox (collected first), taken out.
        std::vector<tavix::ser::EventMessage> events(std::uint8_t code);
        // The message whose response has `opcode`, with its encrypted flag, taken out.
        std::optional<tavix::ser::Message> message_of(std::uint8_t opcode);
        server::MasterServerHandler& handler() const;
        server::Peer& peer() const { return *handler().peer; }
    };

    // A new master connection, not authenticated.
    Client& master();
    // A new master connection authenticated directly with the App "app" 1.0 as `user_id`; the
    // authentication's answer and events are taken out of its inbox.
    Client& authenticated(const std::string& user_id, bool lobby_stats = true);

    // Moves the clock and runs one tick of the manager, so the slow update and pushes run.
    void tick_after_ms(std::int64_t ms);

    server::ServerConfig master_entry;
    std::vector<std::unique_ptr<Client>> clients;
    std::uint16_t next_peer_id = 1000;
};

// The game-list table of event 230 or of a 217 answer.
const tavix::ser::Hashtable& game_list_of(const tavix::ser::Dictionary& parameters);

}  // namespace support
