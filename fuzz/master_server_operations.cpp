// Requests of an authenticated master-server connection, decoded by the connection's own codec from
// the input, in a lobby world with rooms of every kind (open, full, closed, hidden, mirrored-like):
// lobbies, statistics, game lists, room operations, matchmaking and friend queries must neither
// crash nor throw out of the command edge, and every answer and event (the push runs after each
// request) must decode with the connection's codec.
//
// Input: [setup] then repeated [channel][length][payload of `length` bytes]. setup bit 0: joined
// to the default lobby first; bit 1: FindFriends disabled for the App; bits 2-3: the App's room
// limit (0 = none, else reached at once).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app.hpp"
#include "lobby.hpp"
#include "support/handler_connection.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace {

using tavix::ser::Value;

void check_replies(fuzz_support::HandlerConnection& client) {
    for (const auto& reply : client.replies()) {
        if (!client.connection->protocol->deserialize_message(reply)) {
            std::abort();
        }
    }
}

// Rooms a master lists and matches over: each a different case of rank and admission.
std::vector<std::shared_ptr<server::Game>> make_rooms(server::Lobby& lobby) {
    std::vector<std::shared_ptr<server::Game>> rooms;
    const char* ids[] = {"open", "full", "closed", "hidden", "remote", "unborn"};
    for (const char* id : ids) {
        auto made = lobby.create_game(id, "127.0.0.1:5056", false);
        if (!made) {
            std::abort();
        }
        rooms.push_back(*made);
    }
    for (std::size_t i = 0; i + 1 < rooms.size(); ++i) {
        rooms[i]->created = true;
    }
    rooms[1]->max_players = 1;
    rooms[1]->remote_player_count = 1;
    rooms[2]->set_properties(tavix::ser::Hashtable{{Value(static_cast<unsigned char>(253)), Value(false)}});
    rooms[3]->set_properties(tavix::ser::Hashtable{{Value(static_cast<unsigned char>(254)), Value(false)}});
    rooms[4]->remote_player_count = 3;
    rooms[4]->publish_update();
    return rooms;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // Every tick pushes, so each request is followed by the statistics and the game-list delta.
    server::MasterServerHandler::push_interval_ns = 0;
    fuzz_support::HandlerConnection client(server::ServerType::MasterServer);
    server::ServerConfig game;
    game.type = server::ServerType::GameServer;
    game.port = 5056;
    game.external_address = "127.0.0.1:5056";
    game.proxies.push_back({tavix::ITransportProtocol::WebSocket, "ws://127.0.0.1:9056"});
    // Before any room refers to an address in it.
    client.manager().servers.push_back(game);

    auto app = server::App::get(client.manager(), "app", "1.0");
    if (!app) {
        std::abort();
    }
    app->settings.allow_find_friends = (data[0] & 2) == 0;
    auto lobby = app->get_lobby({"", 0});
    const auto rooms = make_rooms(*lobby);
    // Any limit here is already reached by the rooms above: creation is refused.
    app->settings.max_game_count = (data[0] >> 2) & 3;

    auto* handler = &client.handler<server::MasterServerHandler>();
    client.attach_record("fuzz", app);
    if ((data[0] & 1) != 0) {
        handler->join_lobby(lobby);
    }

    std::size_t pos = 1;
    while (client.connected() && size - pos >= 2) {
        const uint8_t channel = data[pos] & 1;
        const std::size_t length = data[pos + 1];
        pos += 2;
        if (size - pos < length) {
            break;
        }
        client.deliver(channel, std::span<const uint8_t>(data + pos, length));
        pos += length;
        handler->HandleTick();
        check_replies(client);
    }
    return 0;
}
