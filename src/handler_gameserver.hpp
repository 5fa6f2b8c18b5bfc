#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "handler_base.hpp"
#include "tavix/server/game.hpp"

namespace server {

// The handler of every connection on a game-server port: authentication binds the connection to
// the room its record names, a join makes it an actor of that room, and from then on it raises
// events, sets properties and chooses interest groups there until it leaves or drops.
class GameServerHandler : public HandlerBase {
  public:
    GameServerHandler(ServerManager& server_manager, std::shared_ptr<Peer> peer);
    ~GameServerHandler() override;

    void HandleOperationRequest(tavix::ser::OperationRequestMessage&& request, bool encrypted,
                                const tavix::rudp::RudpCommandHeader& header) override;
    void HandleDisconnect() override;

    // Answers -3 "Must join first" on the request's channel when the joined state is not the
    // expected one.
    bool require_joined(const tavix::ser::OperationRequestMessage& request,
                        const tavix::rudp::RudpCommandHeader& header, bool expected_joined);

    // Completes an Authenticate answer and sends it: on success the room the record names is bound
    // first, so a room that cannot be served gets its refusal as the only answer. Every refusal
    // ends the connection.
    void complete_authentication(tavix::ser::OperationResponseMessage response, bool encrypted);

    bool joined() const { return actor != nullptr && actor->actor_id != 0; }

    // The room the connection is bound to; it keeps the room alive.
    std::shared_ptr<Game> room;
    // The connection's actor in `room`, once joined.
    GamePeer* actor = nullptr;

  private:
    void join(const tavix::ser::OperationRequestMessage& request,
              const tavix::rudp::RudpCommandHeader& header);
    void unsolicited_join(tavix::ser::OperationRequestMessage&& request, bool encrypted,
                          const tavix::rudp::RudpCommandHeader& header);
    void leave(const tavix::ser::OperationRequestMessage& request);
    void raise_event(const tavix::ser::OperationRequestMessage& request,
                     const tavix::rudp::RudpCommandHeader& header);
    void set_properties(const tavix::ser::OperationRequestMessage& request,
                        const tavix::rudp::RudpCommandHeader& header);
    void change_groups(const tavix::ser::OperationRequestMessage& request,
                       const tavix::rudp::RudpCommandHeader& header);

    // True when the room is one mirrored from another process: no client joins those here.
    bool is_mirrored(const Game& game) const;
    // Error log, the 32761 answer, then the disconnect.
    void refuse_room(std::uint8_t opcode, bool encrypted, std::string_view log_text, std::string_view answer);
    // An answer without parameters, reliable, on `channel`.
    void answer(std::uint8_t opcode, std::int16_t code, std::string_view text, std::uint8_t channel = 0);
};

}  // namespace server
