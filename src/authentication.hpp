#pragma once

#include <cstdint>
#include <string>

#include "authentication_models.hpp"
#include "serialization/message.hpp"
#include "transport/rudp_protocol.hpp"

namespace server {

class Peer;
class ServerManager;

// Return codes of the authentication step.
namespace auth_code {
inline constexpr std::int16_t max_ccu = 32757;
inline constexpr std::int16_t no_persistent_data = 32753;
inline constexpr std::int16_t invalid_app = 32767;
inline constexpr std::int16_t not_allowed = 32755;
}  // namespace auth_code

// Operations 230 and 231 on every server type: the server-wide and per-application limits, a
// token from an earlier server or the application with its authentication mode and user id. On
// success the Peer holds its persistent record and, with `issue_token`, the answer carries the
// token (221); on refusal the Peer holds none and the answer has no parameters. Database errors
// leave as exceptions.
tavix::ser::OperationResponseMessage authenticate(ServerManager& manager, Peer& peer,
                                                  const tavix::ser::OperationRequestMessage& request,
                                                  const tavix::rudp::RudpCommandHeader& header,
                                                  bool issue_token);

// 32 upper-case hexadecimal characters from a process-wide Mersenne Twister seeded once from the
// kernel.
std::string generate_user_id();

}  // namespace server
