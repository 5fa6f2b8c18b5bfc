/*
 * Answers the requests a client makes before it moves on to a master server. Requests on channel 0
 * from a peer without a persistent record are dispatched by opcode to authentication or the region
 * list, and everything else falls through to HandlerBase. Both answers carry master-server
 * addresses picked for the peer's transport. The peer's persistent record is the shared state:
 * once it is set, neither operation is handled here again.
 */
#include "handler_nameserver.hpp"

#include <string>
#include <utility>
#include <vector>

#include "authentication.hpp"
#include "server_addresses.hpp"
#include "server_manager.hpp"
#include "tavix/server/dict_key_codes.hpp"

namespace server {

namespace {

namespace keys = tavix::DictKeyCodes;

constexpr std::uint8_t op_get_regions = 220;
constexpr std::uint8_t op_authenticate = 230;
constexpr std::uint8_t op_authenticate_once = 231;
constexpr std::uint8_t param_regions = 210;
// Parameter keys and opcodes are separate number spaces, so 230 here does not clash with
// op_authenticate. The value is one string after authentication but a string array in the region
// list.
constexpr std::uint8_t param_address = 230;

}  // namespace

NameServerHandler::NameServerHandler(ServerManager& server_manager, std::shared_ptr<Peer> peer)
    : HandlerBase(server_manager, std::move(peer)) {}

void NameServerHandler::HandleOperationRequest(tavix::ser::OperationRequestMessage&& request, bool encrypted,
                                               const tavix::rudp::RudpCommandHeader& header) {
    if (header.channel_id != 0 || peer->persistent) {
        HandlerBase::HandleOperationRequest(std::move(request), encrypted, header);
        return;
    }
    switch (request.opcode) {
        case op_authenticate:
        case op_authenticate_once:
            Authenticate(request, encrypted, header);
            return;
        case op_get_regions:
            GetRegions(request);
            return;
        default:
            HandlerBase::HandleOperationRequest(std::move(request), encrypted, header);
            return;
    }
}

std::string_view NameServerHandler::master_address() const {
    return pick_server_address_for_protocol(
        server_manager->servers, ServerType::MasterServer,
        static_cast<tavix::ITransportProtocol::Enum>(peer->transport_protocol));
}

void NameServerHandler::Authenticate(const tavix::ser::OperationRequestMessage& request, bool encrypted,
                                     const tavix::rudp::RudpCommandHeader& header) {
    auto response = authenticate(*server_manager, *peer, request, header, true);
    // Code 0 has to mean that persistent is set, since it is dereferenced below.
    if (response.return_code == 0) {
        // Throws when no master server has an address; the record is attached already, so it is
        // still stored when the handler goes.
        response.parameters[keys::LoadBalancing::UserId] = tavix::ser::Value(peer->persistent->user_id);
        response.parameters[param_address] = tavix::ser::Value(std::string(master_address()));
    }
    SendResponse(response, encrypted);
    // Tests the record, not the return code, and runs after the send so that the answer is queued
    // before the disconnect.
    if (!peer->persistent) {
        peer->disconnect();
    }
}

void NameServerHandler::GetRegions(const tavix::ser::OperationRequestMessage& request) {
    const auto& regions = server_manager->regions;
    std::vector<std::string> addresses;
    addresses.reserve(regions.size());
    // Keeps the two arrays parallel: three regions give three addresses, each from its own pick,
    // with address i belonging to region i. No regions give two empty arrays and no pick.
    for (std::size_t i = 0; i < regions.size(); ++i) {
        addresses.emplace_back(master_address());
    }
    tavix::ser::OperationResponseMessage response;
    response.opcode = request.opcode;
    response.parameters[param_regions] = tavix::ser::Value(regions);
    response.parameters[param_address] = tavix::ser::Value(std::move(addresses));
    SendResponse(response);
}

}  // namespace server
