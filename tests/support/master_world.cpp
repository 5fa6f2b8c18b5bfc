/*
 * Adds in-process master-server clients to the room world. A client's send() delivers an operation
 * to its connection, collect() moves the replies into the inbox, and the lookups take matching
 * messages out while leaving the rest in order. Nothing here waits: a reply that needs a tick
 * shows up only after tick_after_ms().
 */
#include "support/master_world.hpp"

#include <stdexcept>
#include <utility>

namespace support {

namespace kind = tavix::ser::message_kind;

namespace {

server::ServerManagerConfig master_config() {
    auto config = room_config();
    // Clients of the WebSocket transport are sent to the game server's proxy.
    config.servers[0].proxies.push_back({tavix::ITransportProtocol::WebSocket, game_proxy_address});
    auto entry = entry_of(server::ServerType::MasterServer, 5055);
    entry.external_address = "127.0.0.1:5055";
    entry.skip = true;
    config.servers.push_back(entry);
    return config;
}

}  // namespace

MasterWorld::MasterWorld()
    : RoomWorld(master_config()), master_entry(entry_of(server::ServerType::MasterServer, 5055)) {}

void MasterWorld::Client::send(std::uint8_t opcode, tavix::ser::Dictionary parameters, bool encrypted) {
    connection->deliver_operation(opcode, std::move(parameters), 0, encrypted);
}

void MasterWorld::Client::collect() {
    for (auto& received : connection->take_received()) {
        inbox.push_back(std::move(received.message));
    }
}

std::optional<tavix::ser::Message> MasterWorld::Client::message_of(std::uint8_t opcode) {
    collect();
    for (auto it = inbox.begin(); it != inbox.end(); ++it) {
        // The index is tested first because get() is meant for the alternative the message
        // actually holds.
        if (it->index() == kind::operation_response && it->get<kind::operation_response>().opcode == opcode) {
            auto message = std::move(*it);
            inbox.erase(it);
            return message;
        }
    }
    return std::nullopt;
}

std::optional<tavix::ser::OperationResponseMessage> MasterWorld::Client::response(std::uint8_t opcode) {
    auto message = message_of(opcode);
    if (!message) {
        return std::nullopt;
    }
    return std::move(message->get<kind::operation_response>());
}

// Takes the oldest response with this opcode, so an earlier unread answer to the same opcode has
// to be taken out of the inbox before a new request.
std::optional<tavix::ser::OperationResponseMessage> MasterWorld::Client::request(
    std::uint8_t opcode, tavix::ser::Dictionary parameters, bool encrypted) {
    send(opcode, std::move(parameters), encrypted);
    return response(opcode);
}

std::vector<tavix::ser::EventMessage> MasterWorld::Client::events(std::uint8_t code) {
    collect();
    std::vector<tavix::ser::EventMessage> out;
    for (auto it = inbox.begin(); it != inbox.end();) {
        if (it->index() == kind::event && it->get<kind::event>().code == code) {
            out.push_back(std::move(it->get<kind::event>()));
            // erase() returns the next element's iterator, so only the other branch advances;
            // advancing here as well would skip a message.
            it = inbox.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// Throws both for a handler of another type and for no handler, as the cast gives null in either
// case.
server::MasterServerHandler& MasterWorld::Client::handler() const {
    auto* handler = dynamic_cast<server::MasterServerHandler*>(connection->handler());
    if (handler == nullptr) {
        throw std::runtime_error("not a master-server connection");
    }
    return *handler;
}

MasterWorld::Client& MasterWorld::master() {
    // Counts up from 1000, apart from the low ids that connect_anonymous() derives from the number
    // of connections. The id serves for both number arguments of the connection.
    const auto id = next_peer_id++;
    connections.push_back(std::make_unique<ServerConnection>(*manager, master_entry, id, id));
    auto client = std::make_unique<Client>();
    client->connection = connections.back().get();
    // Clients are held by pointer, so the returned reference stays valid when later calls make the
    // vector grow.
    clients.push_back(std::move(client));
    return *clients.back();
}

MasterWorld::Client& MasterWorld::authenticated(const std::string& user_id, bool lobby_stats) {
    auto& client = master();
    tavix::ser::Dictionary parameters{
        {224, tavix::ser::Value("app")}, {220, tavix::ser::Value("1.0")}, {225, tavix::ser::Value(user_id)}};
    if (!lobby_stats) {
        // Sent only to switch the statistics off; otherwise the key is left out and the server's
        // own default applies.
        parameters[211] = tavix::ser::Value(false);
    }
    auto answer = client.request(230, std::move(parameters));
    if (!answer || answer->return_code != 0) {
        throw std::runtime_error("authentication failed");
    }
    // request() has already taken the answer out; this drops whatever else arrived with it, so a
    // test's first events() call sees only later ones.
    client.inbox.clear();
    return client;
}

void MasterWorld::tick_after_ms(std::int64_t ms) {
    clock.advance_ms(ms);
    manager->tick();
}

// The result refers to a table held through `parameters`, so the dictionary must outlive it: keep
// the message in a variable, not a temporary.
const tavix::ser::Hashtable& game_list_of(const tavix::ser::Dictionary& parameters) {
    const auto it = parameters.find(222);
    if (it == parameters.end()) {
        throw std::runtime_error("no game list");
    }
    return *it->second.get<tavix::ser::value_index::hashtable>();
}

}  // namespace support
