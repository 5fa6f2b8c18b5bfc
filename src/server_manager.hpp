#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <tl/expected.hpp>

#include "app.hpp"
#include "config.hpp"
#include "handler_base.hpp"
#include "ipc.hpp"
#include "metric.hpp"
#include "settings_manager.hpp"
#include "sock_selector.hpp"
#include "tavix/server/game.hpp"
#include "tavix/server/peer_persistence.hpp"
#include "transport/rudp_options.hpp"
#include "transport/rudp_peer.hpp"
#include "transport/rudp_server.hpp"

namespace server {

class HttpServer;
class Lobby;

// Services the servers of `servers` once each, in map order starting at `next` (end() = the first),
// until every one had its turn or the shared budget is spent. `service(port, server, budget_us)`
// deducts what it spent. `next` is left at the first server not serviced, so a tick that ran out
// of budget hands the next tick the servers it deferred. Returns how many were deferred.
template <class Map, class Service>
std::size_t service_round_robin(Map& servers, typename Map::iterator& next, std::uint32_t budget_us,
                                Service&& service) {
    std::size_t count = servers.size();
    if (budget_us == 0 || count == 0) {
        return 0;
    }
    for (;;) {
        if (next == servers.end()) {
            next = servers.begin();
        }
        auto current = next++;
        service(current->first, current->second, budget_us);
        if (--count == 0 || budget_us == 0) {
            return count;
        }
    }
}

// The budget warning of the main loop is logged at most once a second; the servers deferred in the
// ticks in between are summed into the next line, so that a loaded server does not log every tick.
class DeferredServersLog {
  public:
    static constexpr std::int64_t interval_ns = 1'000'000'000;

    // Counts this tick's deferrals; returns the sum to log now, or 0 when nothing is to be logged.
    std::size_t add(std::size_t deferred, std::int64_t now_ns) {
        pending_ += deferred;
        if (pending_ == 0 || (logged_ && now_ns - last_log_ns_ < interval_ns)) {
            return 0;
        }
        logged_ = true;
        last_log_ns_ = now_ns;
        return std::exchange(pending_, 0);
    }

  private:
    std::size_t pending_ = 0;
    std::int64_t last_log_ns_ = 0;
    bool logged_ = false;
};

// The single top object of a server process: the configuration, the ports, the client handlers,
// the main loop with its scheduled tasks and the load metrics.
class ServerManager {
  public:
    struct ScheduledTask {
        // Whole milliseconds since `start_time_ns`; 64 bits so that due times never wrap.
        std::uint64_t due;
        std::function<void()> task;
    };

    static constexpr std::int32_t socket_wait_limit_ms = 125;
    static constexpr std::int64_t slow_update_interval_ns = 250'999'999;
    static constexpr std::uint32_t stun_keep_alive_interval_ms = 17500;

    // Reads and validates the configuration file, then sets up as the main constructor does.
    explicit ServerManager(const std::string& config_path);
    explicit ServerManager(ServerManagerConfig config);
    // Child mode: receives the configuration over the parent link first, then keeps the link.
    explicit ServerManager(IPC&& parent_link);
    ServerManager(ServerManagerConfig config, IPC&& parent_link);
    ~ServerManager();
    ServerManager(const ServerManager&) = delete;
    ServerManager& operator=(const ServerManager&) = delete;

    void run();
    bool tick();
    void schedule(std::uint32_t delay_ms, std::function<void()> task);
    void run_due_task();

    // A transport peer of the port of `entry` became connected: builds its Peer and handler.
    void on_new_peer(std::shared_ptr<tavix::rudp::RudpPeer> rudp_peer, const ServerConfig& entry);

    // Child processes and their links (server_manager_ipc.cpp).
    static ServerManagerConfig receive_config(IPC& parent_link);
    void setup_subprocess(const ServerConfig& entry);
    void on_ipc_message(IPC& source, const tavix::ser::Message& message);
    void handle_ipc_sync(const tavix::ser::EventMessage& message);
    void broadcast_ipc(const tavix::ser::Message& message, bool to_parent, bool to_children);

    // Whole milliseconds since the manager started, on the steady clock.
    std::uint64_t elapsed_ms() const;
    // The steady clock in whole milliseconds truncated to 32 bits: the transport's clock.
    static std::uint32_t transport_now_ms();

    // One STUN keep-alive of a port, and the next one scheduled.
    void stun_keep_alive(tavix::rudp::RudpServer& server, std::uint16_t port);

    // The transport settings every port copies; none of them is configurable.
    static tavix::rudp::RudpOptions make_rudp_options(std::uint32_t time_base_ms);

    // The App of a key's application id and version: `create` makes it when absent (empty when
    // its settings cannot be loaded), `existing` only looks it up.
    enum class AppLookup { create, existing };
    std::shared_ptr<App> get_app(const LobbyKey& key, AppLookup how = AppLookup::create);
    std::shared_ptr<App> get_app(const GameKey& key, AppLookup how = AppLookup::create);
    std::shared_ptr<App> get_app(std::string_view app_id, std::string_view app_version,
                                 AppLookup how = AppLookup::create);

    // The lobby of the key's name and type in `app`, made when absent.
    std::shared_ptr<Lobby> get_lobby(const std::shared_ptr<App>& app, const GameKey& key);
    // The room of the key's id in `lobby`, made when absent; a refusal gives its text ("Unknown
    // error" when it has none).
    tl::expected<std::shared_ptr<Game>, std::string> create_game(const std::shared_ptr<Lobby>& lobby,
                                                                 const GameKey& key);

    // True when some link may carry a message: rooms build their synchronisation messages only then.
    bool has_ipc_links() const;

    // True once the manager's destructor has begun.
    bool tearing_down() const { return tearing_down_; }

    // First, so that it goes last: every App's deleter erases its entry here.
    AppRegistry apps;
    std::optional<SettingsManager> settings;
    SockSelector selector;
    std::shared_ptr<spdlog::logger> logger;
    std::vector<ServerConfig> servers;
    std::vector<std::string> regions;
    // Node-based: a server never moves once inserted, and its peers refer to its socket.
    std::map<std::uint16_t, tavix::rudp::RudpServer> rudp_servers;
    // Round-robin cursor of the main loop; end() means the next service begins at the first server.
    std::map<std::uint16_t, tavix::rudp::RudpServer>::iterator next_server = rudp_servers.end();
    std::vector<std::unique_ptr<HandlerBase>> handlers;
    std::vector<ScheduledTask> tasks;
    // Rooms learned from other processes, with the link that announced them: a child that dies
    // takes its rooms with it.
    struct SyncedGame {
        std::shared_ptr<Game> game;
        const IPC* source = nullptr;
    };
    std::vector<SyncedGame> synced_games;
    // Records kept for the next server.
    PersistentPeerStore persistent_peers;
    IPC parent_ipc{IPC::invalid_socket};
    IPC* current_ipc_source = nullptr;
    bool is_child = false;
    std::unordered_map<std::uint16_t, IPC> children;
    std::int64_t start_time_ns = 0;
    std::int64_t last_slow_update_ns = 0;
    std::string settings_database;
    std::optional<HttpServerConfig> http_config;
    // The admin HTTP server, when the configuration enables it.
    std::unique_ptr<HttpServer> http_server;
    bool running = true;
    bool enable_ipv6 = true;
    std::uint32_t max_connections = 0;
    std::uint8_t max_game_peers = 0;
    std::uint32_t tick_time_budget = 2000;  // microseconds
    std::uint32_t max_room_footprint_bytes = 750000;
    std::uint32_t max_room_footprint_complexity = 75000;
    bool max_room_footprint_exceed_kill = false;
    Metric busy_time;
    Metric idle_time;

    // Builds the handler of a new connection; empty means the handler of the entry's server type.
    // Tests put their own handlers here.
    std::function<std::unique_ptr<HandlerBase>(ServerManager&, std::shared_ptr<Peer>, const ServerConfig&)>
        handler_factory;

    // Longest wait of one tick; tests shorten it.
    std::int32_t socket_wait_ms = socket_wait_limit_ms;
    // The last service left work behind (deferred ports, a round in progress, datagrams not yet
    // sent): the next tick only polls its sockets instead of waiting on them. So does a tick that
    // finds a peer given something to send after the service (by a task, the slow update, an
    // admin request or another process).
    bool service_pending = false;
    // The last tick only polled its sockets.
    bool last_tick_polled = false;

  private:
    void setup();
    void setup_http_server();
    void poll_http();
    void setup_server(const ServerConfig& entry, const tavix::rudp::RudpOptions& options);
    void service_servers();
    bool ports_pending() const;
    void slow_update();
    // A finished connection's handler goes with a removal task; one task takes every handler
    // that finished before the millisecond it runs in.
    void queue_handler_removal(const HandlerBase* handler);
    void remove_finished_handlers();
    // Applies every whole message on the link; the error text when the link itself failed.
    std::optional<std::string> apply_link_messages(IPC& link, std::string_view which);
    void read_child_link(std::uint16_t port);
    void drain_parent_ipc();
    void service_ipc_links();
    void send_on_link(IPC& link, const tavix::ser::Message& message, std::string_view which);
    // A link that failed: the rooms it announced go as if each had been removed.
    void drop_mirrors_of(const IPC& link);
    void apply_game_update(const tavix::ser::EventMessage& message);
    void apply_game_removed(const tavix::ser::EventMessage& message);
    void apply_persistent_peer(const tavix::ser::EventMessage& message);
    std::unique_ptr<HandlerBase> make_handler(ServerType type, std::shared_ptr<Peer> peer);

    // Handlers of finished connections waiting for the removal task, in the order they finished,
    // each with the elapsed millisecond it finished in.
    struct FinishedHandler {
        const HandlerBase* handler;
        std::uint64_t finished_ms;
    };
    std::vector<FinishedHandler> finished_handlers_;
    bool removal_scheduled_ = false;

    // Set when tear-down begins: work scheduled from destructors would outlive what it refers to.
    bool tearing_down_ = false;
    DeferredServersLog deferred_log_;
};

// The start-up banner, without its leading and trailing blank lines.
const std::vector<std::string>& banner_lines();

}  // namespace server
