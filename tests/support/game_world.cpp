/*
 * Takes simulated clients from a new connection to a seat in a room. In arrive, connect makes the
 * peer, name_room writes the room into its record and authenticate runs the handler's completion;
 * seat then adds the join. Requests are handed straight to the connection and the answers taken
 * from it afterwards, for response_in and events_in to search.
 */
#include "support/game_world.hpp"

#include <utility>

#include "tavix/server/peer_persistence.hpp"

namespace support {

namespace kind = tavix::ser::message_kind;

// The pointer refers to an element of received, so the list has to be kept in a variable:
// searching the temporary result of request leaves a dangling pointer once that statement ends.
// The same holds for events_in.
const tavix::ser::OperationResponseMessage* response_in(const Received& received, std::uint8_t opcode) {
    for (const auto& r : received) {
        if (r.message.index() == kind::operation_response &&
            r.message.get<kind::operation_response>().opcode == opcode) {
            return &r.message.get<kind::operation_response>();
        }
    }
    return nullptr;
}

std::vector<const tavix::ser::EventMessage*> events_in(const Received& received, std::uint8_t code) {
    std::vector<const tavix::ser::EventMessage*> out;
    for (const auto& r : received) {
        if (r.message.index() == kind::event && r.message.get<kind::event>().code == code) {
            out.push_back(&r.message.get<kind::event>());
        }
    }
    return out;
}

bool GameClient::disconnected() const {
    return conn->transport->state == tavix::rudp::RudpConnectionState::disconnected;
}

void GameClient::send(std::uint8_t opcode, tavix::ser::Dictionary parameters, std::uint8_t channel) {
    conn->deliver_operation(opcode, std::move(parameters), channel);
}

// Nothing is taken before the send, so messages left over from earlier steps may come back along
// with the answer.
Received GameClient::request(std::uint8_t opcode, tavix::ser::Dictionary parameters, std::uint8_t channel) {
    send(opcode, std::move(parameters), channel);
    return take();
}

Received GameClient::join(const std::string& id, const game::JoinOptions& options, std::uint8_t opcode) {
    return request(opcode, game::join(id, options));
}

GameClient GameWorld::connect(const std::string& user) {
    auto peer = world.connect(user, app);
    GameClient c;
    c.conn = &world.connection_of(*peer);
    // The cast gives null for a handler of another class; name_room and authenticate need a
    // non-null one.
    c.handler = dynamic_cast<server::GameServerHandler*>(c.conn->handler());
    return c;
}

void GameWorld::name_room(GameClient& c, const std::string& room_id) {
    auto& record = *c.handler->peer->persistent;
    record.game_key = server::GameKey{app->id, app->version, "", 0, room_id, room_server_address};
    record.keep_key();
}

Received GameWorld::authenticate(GameClient& c) {
    tavix::ser::OperationResponseMessage ok;
    ok.opcode = game::op::authenticate;
    c.handler->complete_authentication(ok, false);
    return c.take();
}

GameClient GameWorld::arrive(const std::string& user, const std::string& room_id) {
    auto c = connect(user);
    name_room(c, room_id);
    authenticate(c);
    return c;
}

GameClient GameWorld::seat(const std::string& user, const std::string& room_id,
                           const game::JoinOptions& options) {
    auto c = arrive(user, room_id);
    c.join(room_id, options);
    return c;
}

std::shared_ptr<server::Game> GameWorld::find_room(const std::string& id) {
    const auto it = app->games.find(id);
    // The map holds weak references, so a room whose last owner is gone gives null even while its
    // entry remains.
    return it == app->games.end() ? nullptr : it->second.lock();
}

}  // namespace support
