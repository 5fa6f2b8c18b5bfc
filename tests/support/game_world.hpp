#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "handler_gameserver.hpp"
#include "support/game_requests.hpp"
#include "support/room_world.hpp"
#include "tavix/server/game.hpp"

namespace support {

using Received = std::vector<ServerConnection::Received>;

// The first operation response with this opcode, or null.
const tavix::ser::OperationResponseMessage* response_in(const Received& received, std::uint8_t opcode);
// Every event of this code, in arrival order.
std::vector<const tavix::ser::EventMessage*> events_in(const Received& received, std::uint8_t code);

// One game-server connection without a network; the test keeps no strong reference to its Peer.
struct GameClient {
    ServerConnection* conn = nullptr;
    server::GameServerHandler* handler = nullptr;

    Received take() { return conn->take_received(); }
    bool disconnected() const;
    void send(std::uint8_t opcode, tavix::ser::Dictionary parameters = {}, std::uint8_t channel = 0);
    // Sends and returns what came back.
    Received request(std::uint8_t opcode, tavix::ser::Dictionary parameters = {}, std::uint8_t channel = 0);
    Received join(const std::string& id, const game::JoinOptions& options = {},
                  std::uint8_t opcode = game::op::join_game);
};

// Game-server connections of a RoomWorld whose records are attached and bound as a token
// authentication binds them: the handler's own completion of a successful Authenticate.
struct GameWorld {
    RoomWorld world;
    std::shared_ptr<server::App> app = world.app();
    // Rooms a test keeps alive.
    std::vector<std::shared_ptr<server::Game>> held;

    // A connection whose record (user `user`) names nothing yet.
    GameClient connect(const std::string& user);
    // Names room `room_id` of the default lobby in the client's record, as a master server does.
    void name_room(GameClient& c, const std::string& room_id);
    // Completes a successful Authenticate; what was answered.
    Received authenticate(GameClient& c);
    // A client bound to room `room_id`, its authentication answer consumed.
    GameClient arrive(const std::string& user, const std::string& room_id = "g1");
    // arrive, then join; what the join brought is consumed.
    GameClient seat(const std::string& user, const std::string& room_id = "g1",
                    const game::JoinOptions& options = {});
    std::shared_ptr<server::Game> find_room(const std::string& id);
};

}  // namespace support
