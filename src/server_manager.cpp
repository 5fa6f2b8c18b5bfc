#include "server_manager.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <utility>

#include "clock.hpp"
#include "handler_gameserver.hpp"
#include "handler_masterserver.hpp"
#include "handler_nameserver.hpp"
#include "http_server.hpp"
#include "lobby.hpp"
#include "logger.hpp"
#include "platform.hpp"
#include "serialization/binary_v18.hpp"

namespace server {

namespace {

// Shown at most once per process, whatever happens to the manager.
bool banner_shown = false;

// The heap's front is the task with the smallest due time.
bool later_due(const ServerManager::ScheduledTask& a, const ServerManager::ScheduledTask& b) {
    return a.due > b.due;
}

// The transport's diagnostics: level 0 is a warning, level 1 an error.
void log_rudp(spdlog::logger& logger, tavix::rudp::LogLevel level, std::string_view text) {
    switch (level) {
        case tavix::rudp::LogLevel::warning:
            logger.warn("[RUDP] {}", text);
            return;
        case tavix::rudp::LogLevel::info:
            logger.info("[RUDP] {}", text);
            return;
        case tavix::rudp::LogLevel::error:
            break;
    }
    logger.error("[RUDP] {}", text);
}

// The transport peer may outlive its handler for a moment in its port's tables: it must not reach
// the handler any more.
void detach_transport(HandlerBase& handler) {
    if (handler.peer && handler.peer->rudp_peer) {
        auto& transport = *handler.peer->rudp_peer;
        transport.on_command = nullptr;
        transport.on_state_change = nullptr;
        transport.on_log = nullptr;
    }
}

std::uint32_t elapsed_us_since(std::int64_t start_ns) {
    auto elapsed = steady_now_ns() - start_ns;
    return elapsed <= 0 ? 0u : static_cast<std::uint32_t>(elapsed / 1000);
}

}  // namespace

const std::vector<std::string>& banner_lines() {
    static const std::vector<std::string> lines = {
        " _________________________________________________________________________________ ",
        " |                                                                                |",
        " |                            T A V I X   S E R V E R                             |",
        " |                name, master and game servers over reliable UDP                 |",
        " |                                                                                |",
        " |____________ Set `NoBanner: true` in config to disable this banner! ____________|",
    };
    return lines;
}

ServerManager::ServerManager(const std::string& config_path) : ServerManager(read_config_file(config_path)) {}

ServerManager::ServerManager(ServerManagerConfig config)
    : ServerManager(std::move(config), IPC(IPC::invalid_socket)) {}

ServerManager::ServerManager(IPC&& parent_link)
    : ServerManager(receive_config(parent_link), std::move(parent_link)) {}

ServerManager::ServerManager(ServerManagerConfig config, IPC&& parent_link) {
    start_time_ns = steady_now_ns();
    last_slow_update_ns = start_time_ns;
    parent_ipc = std::move(parent_link);
    is_child = parent_ipc.connected();
    logger = make_logger(is_child ? fmt::format("Subprocess {} ServerManager", parent_ipc.socket)
                                  : "ServerManager");

    if (is_child) {
        config.NoBanner = true;
    }
    if (!config.NoBanner && !banner_shown) {
        banner_shown = true;
        logger->info(" ");
        for (const auto& line : banner_lines()) {
            logger->info("{}", line);
        }
        logger->info(" ");
    }

    servers = std::move(config.servers);
    enable_ipv6 = config.EnableIPv6;
    max_connections = config.MaxConnections;
    max_game_peers = config.MaxGamePeers >= 255 ? 0 : static_cast<std::uint8_t>(config.MaxGamePeers);
    tick_time_budget = config.TickTimeBudget == 0 ? 0xFFFFFFFFu : config.TickTimeBudget;
    max_room_footprint_bytes = config.MaxRoomFootprintBytes;
    max_room_footprint_complexity = config.MaxRoomFootprintComplexity;
    max_room_footprint_exceed_kill = config.MaxRoomFootprintExceedKill;

    try {
        regions = resolve_regions(config.regions);
    } catch (const std::exception& e) {
        logger->critical("{}", e.what());
        throw;
    }

    settings_database = config.SettingsDatabase;
    if (!settings_database.empty()) {
        logger->info("Using settings database!");
        settings.emplace(std::filesystem::path(settings_database));
    }
    http_config = config.HTTP;

    logger->info("Config looks alright, setting up accordingly");
    setup();
}

ServerManager::~ServerManager() {
    // Handlers go first: their destructors may still reach the manager. Nothing scheduled from
    // here on would ever run, so scheduling stops.
    tearing_down_ = true;
    // The HTTP server reports its sockets to the selector as it closes them, so it goes while the
    // selector lives, and before the handlers its routes read.
    http_server.reset();
    for (auto& handler : handlers) {
        detach_transport(*handler);
    }
    handlers.clear();
    // What holds rooms, lobbies and Apps goes next, while the registry, the settings, the links
    // and the logger their deleters reach are still there.
    tasks.clear();
    persistent_peers.clear();
    synced_games.clear();
    for (auto& [port, server] : rudp_servers) {
        if (server.socket.valid()) {
            selector.remove(static_cast<SockSelector::Socket>(server.socket.handle()));
        }
    }
    next_server = rudp_servers.end();
    rudp_servers.clear();
}

std::shared_ptr<App> ServerManager::get_app(const LobbyKey& key, AppLookup how) {
    return get_app(key.app_id, key.app_version, how);
}

std::shared_ptr<App> ServerManager::get_app(const GameKey& key, AppLookup how) {
    return get_app(key.app_id, key.app_version, how);
}

std::shared_ptr<App> ServerManager::get_app(std::string_view app_id, std::string_view app_version,
                                            AppLookup how) {
    const std::string id(app_id);
    const std::string version(app_version);
    return how == AppLookup::create ? App::get(*this, id, version) : App::find(*this, id, version);
}

tavix::rudp::RudpOptions ServerManager::make_rudp_options(std::uint32_t time_base_ms) {
    tavix::rudp::RudpOptions options;
    options.mtu = 1200;
    options.channel_count = 2;
    options.use_crc = 0;
    options.time_base = time_base_ms;
    options.ping_interval = 1000;
    options.timeout = 5000;
    options.max_retransmits = 7;
    options.backoff_after = 0;
    options.unreliable_backlog = 0;
    options.max_payload = 512000;
    options.max_commands_per_second = 1500;
    options.max_ready_per_service = 16;
    return options;
}

std::uint32_t ServerManager::transport_now_ms() {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(steady_now_ns()) / 1'000'000);
}

void ServerManager::setup() {
    setup_http_server();
    const auto options = make_rudp_options(transport_now_ms());
    for (const auto& entry : servers) {
        if (entry.skip) {
            continue;
        }
        if (entry.subprocess) {
            setup_subprocess(entry);
            continue;
        }
        setup_server(entry, options);
    }
    next_server = rudp_servers.end();
}

void ServerManager::setup_http_server() {
    if (!http_config || !http_config->enabled) {
        logger->debug("HTTP Server disabled in config.");
        return;
    }
    logger->info("Initializing HTTP Server on port {}", http_config->port);
    http_server.reset();
    http_server = std::make_unique<HttpServer>(*this);
    auto* http = http_server.get();
    http->on_socket_added = [this, http](HttpServer::Socket socket) {
        selector.add(socket, [http](SockSelector::Socket ready) { http->mark_ready(ready); });
    };
    http->on_socket_removed = [this](HttpServer::Socket socket) { selector.remove(socket); };
    if (!http->listen(http_config->address, http_config->port)) {
        logger->error("Failed to bind HTTP server to port {}! Is the port already in use?",
                      http_config->port);
    }
}

void ServerManager::poll_http() {
    if (!http_server) {
        return;
    }
    // The server contains its own failures; this is the last line, so a fault there never ends
    // the process.
    try {
        http_server->poll();
    } catch (const std::exception& e) {
        logger->error("Uncaught exception in HTTP poll: {}", e.what());
    } catch (...) {
        logger->error("Uncaught exception in HTTP poll: unknown");
    }
}

void ServerManager::setup_server(const ServerConfig& entry, const tavix::rudp::RudpOptions& options) {
    const auto type_name = server_type_name(entry.type);
    const std::uint16_t port = entry.port;
    logger->info("Setting up {} on port {}", type_name, port);
    auto& server = rudp_servers.try_emplace(port, options).first->second;
    // Entries live in `servers`, which never changes after construction.
    const ServerConfig* config = &entry;
    server.on_peer = [this, config](std::shared_ptr<tavix::rudp::RudpPeer> peer) {
        on_new_peer(std::move(peer), *config);
    };
    server.on_stun_endpoint = [this, port](tavix::rudp::RudpEndpoint&& endpoint) {
        logger->info("[STUN:{}] NAT punch complete  --> {} <-- ", port, endpoint.to_string());
    };
    server.on_log = [this](tavix::rudp::LogLevel level, std::string_view text) {
        log_rudp(*logger, level, text);
    };
    logger->info("Starting {} on port {}", type_name, port);

    if (!server.bind(port, enable_ipv6)) {
        logger->error("Failed to bind {} to port {}!", type_name, port);
        return;
    }
    if (!entry.stun_host.empty()) {
        if (server.start_stun(entry.stun_host, enable_ipv6, entry.stun_port)) {
            logger->info("[STUN:{}] Starting NAT punch via STUN server: {}:{}", port, entry.stun_host,
                         entry.stun_port);
            stun_keep_alive(server, port);
        } else {
            logger->error("[STUN:{}] Failed to start NAT punch via STUN server", port);
        }
    }
    auto* s = &server;
    const bool added = selector.add(
        static_cast<SockSelector::Socket>(server.socket.handle()),
        [this, s, port](SockSelector::Socket) {
            // Contained like a port's service: one port's failure must not end the process.
            try {
                s->service_self(transport_now_ms());
            } catch (const std::exception& e) {
                logger->warn("Uncaught exception on port {}: {}", port, e.what());
            }
        },
        SockSelector::default_flags);
    if (!added) {
        logger->error("Failed to add new server to sock selector!");
    }
}

void ServerManager::stun_keep_alive(tavix::rudp::RudpServer& server, std::uint16_t port) {
    if (!server.stun_keep_alive()) {
        logger->warn("[STUN:{}] Failed to keep alive server STUN binding", port);
    }
    auto* s = &server;
    schedule(stun_keep_alive_interval_ms, [this, s, port] { stun_keep_alive(*s, port); });
}

void ServerManager::service_servers() {
    const std::uint32_t now_ms = transport_now_ms();
    const auto deferred = service_round_robin(
        rudp_servers, next_server, tick_time_budget,
        [this, now_ms](std::uint16_t port, tavix::rudp::RudpServer& server, std::uint32_t& budget_us) {
            try {
                server.service_peers(budget_us, now_ms);
            } catch (const std::exception& e) {
                logger->warn("Uncaught exception on port {}: {}", port, e.what());
            }
        });
    if (const auto summed = deferred_log_.add(deferred, steady_now_ns()); summed > 0) {
        logger->warn("Tick time budget exhausted! {} servers deferred to next tick.", summed);
    }
    service_pending = deferred > 0 || ports_pending();
}

bool ServerManager::ports_pending() const {
    return std::any_of(rudp_servers.begin(), rudp_servers.end(),
                       [](const auto& entry) { return entry.second.has_pending_work(); });
}

void ServerManager::on_new_peer(std::shared_ptr<tavix::rudp::RudpPeer> rudp_peer, const ServerConfig& entry) {
    auto peer = std::make_shared<Peer>();
    peer->rudp_peer = std::move(rudp_peer);
    auto& transport = *peer->rudp_peer;
    const auto id = static_cast<std::int16_t>(transport.peer_id);
    peer->logger = make_logger(fmt::format("Peer {}@{}", id, transport.remote.to_string()));
    peer->protocol = std::make_unique<tavix::ser::BinaryV18>();
    peer->logger->info("Peer {} constructed with {} handler", id, server_type_name(entry.type));

    std::unique_ptr<HandlerBase> handler;
    if (handler_factory) {
        auto factory = handler_factory;
        handler = factory(*this, peer, entry);
    } else {
        handler = make_handler(entry.type, peer);
    }
    if (!handler) {
        // The loader accepts only the three types; a connection on anything else is refused.
        peer->logger->error("No handler for server type {}", static_cast<int>(entry.type));
        peer->disconnect();
        return;
    }
    handler->allow_unsolicited = entry.allow_unsolicited;
    HandlerBase* h = handler.get();

    transport.on_log = [h](tavix::rudp::LogLevel level, std::string_view text) {
        log_rudp(*h->peer->logger, level, text);
    };
    transport.on_state_change = [this, h](tavix::rudp::RudpConnectionState state) {
        try {
            h->HandleStateChange(state);
        } catch (const std::exception& e) {
            h->peer->logger->warn("Uncaught exception in RUDP connect state change handler: {}", e.what());
        }
        if (state == tavix::rudp::RudpConnectionState::disconnected) {
            const auto& ended = h->peer->rudp_peer;
            h->peer->logger->info(
                "Connection ended: {}",
                tavix::rudp::disconnect_reason_text(ended ? ended->disconnect_reason
                                                          : tavix::rudp::RudpDisconnectReason::none));
            // The removal is scheduled even when the disconnect hook throws, or the handler would
            // stay in the list for the life of the process.
            auto schedule_removal = [this, h] { queue_handler_removal(h); };
            try {
                h->HandleDisconnect();
            } catch (...) {
                schedule_removal();
                throw;
            }
            schedule_removal();
        } else if (state == tavix::rudp::RudpConnectionState::connected) {
            h->HandleConnect();
        }
    };
    transport.on_command = [h](tavix::rudp::RudpCommand&& command) {
        try {
            h->HandlePacket(std::move(command));
        } catch (const std::exception& e) {
            h->peer->logger->critical("Disconnecting due to uncaught exception in RUDP command handler: {}",
                                      e.what());
            h->peer->disconnect();
        }
    };
    handlers.push_back(std::move(handler));
}

std::unique_ptr<HandlerBase> ServerManager::make_handler(ServerType type, std::shared_ptr<Peer> peer) {
    switch (type) {
        case ServerType::NameServer:
            return std::make_unique<NameServerHandler>(*this, std::move(peer));
        case ServerType::MasterServer:
            return std::make_unique<MasterServerHandler>(*this, std::move(peer));
        case ServerType::GameServer:
            return std::make_unique<GameServerHandler>(*this, std::move(peer));
    }
    return nullptr;
}

void ServerManager::queue_handler_removal(const HandlerBase* handler) {
    // One task runs per tick: with a task per finished connection, connections ending faster than
    // ticks run (any churn) would pile up their handlers without bound.
    finished_handlers_.push_back(FinishedHandler{handler, elapsed_ms()});
    if (!removal_scheduled_) {
        removal_scheduled_ = true;
        schedule(0, [this] { remove_finished_handlers(); });
    }
}

void ServerManager::remove_finished_handlers() {
    removal_scheduled_ = false;
    // As a task of its own would: a handler goes once a whole millisecond has passed since its
    // connection finished. The later ones wait for the next task.
    const std::uint64_t now_ms = elapsed_ms();
    const auto first_waiting =
        std::find_if(finished_handlers_.begin(), finished_handlers_.end(),
                     [now_ms](const FinishedHandler& f) { return now_ms <= f.finished_ms; });
    std::vector<const HandlerBase*> finished;
    for (auto it = finished_handlers_.begin(); it != first_waiting; ++it) {
        finished.push_back(it->handler);
    }
    finished_handlers_.erase(finished_handlers_.begin(), first_waiting);
    if (!finished_handlers_.empty()) {
        removal_scheduled_ = true;
        schedule(0, [this] { remove_finished_handlers(); });
    }
    std::sort(finished.begin(), finished.end(), std::less<>());
    // Taken out of the list first, then destroyed: a destructor that reaches the manager sees a
    // list without them.
    std::vector<std::unique_ptr<HandlerBase>> removed;
    auto kept = handlers.begin();
    for (auto it = handlers.begin(); it != handlers.end(); ++it) {
        if (std::binary_search(finished.begin(), finished.end(), it->get(), std::less<>())) {
            removed.push_back(std::move(*it));
        } else {
            if (kept != it) {
                *kept = std::move(*it);
            }
            ++kept;
        }
    }
    handlers.erase(kept, handlers.end());
    for (auto& h : removed) {
        detach_transport(*h);
    }
}

std::uint64_t ServerManager::elapsed_ms() const {
    auto elapsed = steady_now_ns() - start_time_ns;
    return elapsed <= 0 ? 0u : static_cast<std::uint64_t>(elapsed / 1'000'000);
}

void ServerManager::schedule(std::uint32_t delay_ms, std::function<void()> task) {
    if (tearing_down_) {
        return;
    }
    tasks.push_back(ScheduledTask{elapsed_ms() + delay_ms, std::move(task)});
    std::push_heap(tasks.begin(), tasks.end(), later_due);
}

void ServerManager::run_due_task() {
    if (tasks.empty() || elapsed_ms() <= tasks.front().due) {
        return;
    }
    std::pop_heap(tasks.begin(), tasks.end(), later_due);
    auto task = std::move(tasks.back().task);
    tasks.pop_back();
    // The task may schedule new ones; it and what it holds go once it has run.
    if (task) {
        task();
    }
}

void ServerManager::slow_update() {
    // Handlers leave the list only through removal tasks, so it does not change during this walk.
    for (std::size_t i = 0; i < handlers.size(); ++i) {
        auto* handler = handlers[i].get();
        try {
            handler->HandleTick();
        } catch (const std::exception& e) {
            logger->warn("Disconnecting due to uncaught exception in slow update: {}", e.what());
            // The slow update drives this disconnect, so a failing disconnect hook stops here too.
            try {
                handler->peer->disconnect();
            } catch (const std::exception& hook) {
                logger->warn("Disconnecting due to uncaught exception in slow update: {}", hook.what());
            }
        }
    }
}

std::shared_ptr<Lobby> ServerManager::get_lobby(const std::shared_ptr<App>& app, const GameKey& key) {
    return app->get_lobby({key.lobby_name, key.lobby_type});
}

tl::expected<std::shared_ptr<Game>, std::string> ServerManager::create_game(
    const std::shared_ptr<Lobby>& lobby, const GameKey& key) {
    auto result = lobby->create_game(std::string(key.game_id), key.game_server_address, true);
    if (result) {
        return std::move(*result);
    }
    return tl::unexpected(result.error().debug_message.value_or("Unknown error"));
}

bool ServerManager::tick() {
    running = true;
    const auto t0 = steady_now_ns();
    // Work left by the last service must not wait for a socket to become ready. Requests the
    // HTTP server could not answer in its last pass need no new readiness: the wait is kept short
    // so that they are not held for a whole idle tick.
    // Read here, not at the service: what ran after it in the last tick may have queued sends.
    service_pending = service_pending || ports_pending();
    last_tick_polled = service_pending;
    if (service_pending) {
        selector.poll();
    } else {
        const bool http_pending = http_server && http_server->has_pending();
        selector.wait(http_pending ? 1 : socket_wait_ms);
    }
    idle_time.add(static_cast<std::int32_t>(elapsed_us_since(t0)));

    const auto t1 = steady_now_ns();
    drain_parent_ipc();
    bool slow_update_due = false;
    if (t1 - last_slow_update_ns > slow_update_interval_ns) {
        last_slow_update_ns = t1;
        slow_update_due = true;
    }

    service_servers();
    if (slow_update_due) {
        slow_update();
    }
    expire_persistent_peers(*this);
    run_due_task();
    poll_http();
    service_ipc_links();
    if (is_child && !parent_ipc.connected()) {
        running = false;
        logger->info("Parent has closed the IPC connection. Stopping...");
    }
    // The tick's console lines leave together.
    flush_logs();
    busy_time.add(static_cast<std::int32_t>(elapsed_us_since(t1)));
    return running;
}

void ServerManager::run() {
    running = true;
    while (tick() && platform_poll()) {
    }
}

}  // namespace server
