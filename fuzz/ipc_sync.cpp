// Applies arbitrary link frames as synchronisation messages to a server manager. Links join
// processes of this server only, but a frame that decodes must still never crash the receiver or
// leave a room or record in a broken state; errors a message raises stay with that message, as in
// the link reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "app.hpp"
#include "logger.hpp"
#include "serialization/ipc_binary.hpp"
#include "server_manager.hpp"
#include "tavix/server/game.hpp"

namespace {

server::ServerManager& manager() {
    static server::ServerManager* instance = [] {
        server::logger_factory = [](const std::string& name) {
            return std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_st>());
        };
        server::ServerManagerConfig config;
        config.NoBanner = true;
        server::ServerConfig entry;
        entry.type = server::ServerType::GameServer;
        entry.port = 5056;
        entry.external_address = "127.0.0.1:5056";
        entry.skip = true;
        config.servers.push_back(entry);
        return new server::ServerManager(std::move(config));
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& m = manager();
    tavix::ser::IPCBinaryProtocol codec;
    auto decoded = codec.deserialize_message(std::span<const unsigned char>(data, size));
    if (!decoded || decoded->index() != tavix::ser::message_kind::event) {
        return 0;
    }
    try {
        m.handle_ipc_sync(decoded->get<tavix::ser::message_kind::event>());
    } catch (const std::exception&) {
        // Contained per message by the link reader.
    }
    // A mirror is always a live, listed room of its App.
    for (const auto& synced : m.synced_games) {
        if (!synced.game || synced.game->id.empty() || !synced.game->app().games.contains(synced.game->id)) {
            std::abort();
        }
    }
    // Every input starts from an empty process.
    m.synced_games.clear();
    m.persistent_peers.clear();
    return 0;
}
