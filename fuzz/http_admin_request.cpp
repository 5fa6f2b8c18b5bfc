// Feeds arbitrary bytes to the admin server as one complete request and checks what must hold for
// any input: exactly one reply is queued, it has the fixed layout with a Content-Length equal to
// its body, and the connection is marked to close. Paths, batch bodies and the router are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "app.hpp"
#include "http_server.hpp"
#include "logger.hpp"
#include "server_manager.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

struct World {
    std::unique_ptr<server::ServerManager> manager;
    std::unique_ptr<server::HttpServer> http;
    std::shared_ptr<server::App> app;
    std::shared_ptr<server::Lobby> lobby;

    World() {
        // Silent loggers: the fuzzer's output is its own.
        server::logger_factory = [](const std::string& name) {
            return std::make_shared<spdlog::logger>(name);
        };
        server::ServerManagerConfig config;
        config.NoBanner = true;
        manager = std::make_unique<server::ServerManager>(config);
        http = std::make_unique<server::HttpServer>(*manager);
        app = server::App::get(*manager, "app", "1.0");
        if (app) {
            lobby = app->get_lobby({"main", 1});
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    server::HttpServer::HttpClient client;
    client.request_buffer.assign(reinterpret_cast<const char*>(data), size);
    world.http->handle_request(client);

    check(client.close_after_send);
    const auto& reply = client.response_buffer;
    check(reply.starts_with("HTTP/1.1 "));
    const auto head_end = reply.find("\r\n\r\n");
    check(head_end != std::string::npos);
    const auto length_at = reply.find("\r\nContent-Length: ");
    check(length_at != std::string::npos && length_at < head_end);
    const auto length = std::strtoull(reply.c_str() + length_at + 18, nullptr, 10);
    // Exactly one reply: the declared body ends the buffer.
    check(length == reply.size() - head_end - 4);
    return 0;
}
