#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "sock_selector.hpp"

namespace server {

class ServerManager;
class App;
class Lobby;

// The admin HTTP server of a process: a small non-blocking HTTP/1.1 server on one IPv4 TCP port
// serving the embedded pages and the JSON admin API. It runs inside the main loop: the selector
// reports readiness through `mark_ready`, and `poll` does all accepting, reading, answering and
// writing of one tick. Every connection carries one request and one reply.
class HttpServer {
  public:
    using Socket = SockSelector::Socket;
    static constexpr Socket invalid_socket = ~Socket{0};

    // Limits that hold whatever a client does.
    static constexpr std::size_t max_clients = 256;
    static constexpr std::size_t max_request_bytes = 65536;
    // A client silent for longer is dropped; a request not complete this long after its accept too.
    static constexpr std::int64_t idle_timeout_ns = 30'000'000'000;
    static constexpr std::int64_t request_timeout_ns = 30'000'000'000;
    static constexpr int listen_backlog = 5;
    static constexpr std::size_t read_chunk_bytes = 4096;
    // Requests answered per pass; the rest wait, complete, for the next passes, oldest first.
    static constexpr std::size_t max_requests_per_poll = 8;
    // Once a pass has spent this long answering, the rest wait too (one request always runs).
    static constexpr std::int64_t answer_budget_ns = 1'000'000;

    // Batch limits.
    static constexpr std::size_t max_batch_steps = 25;
    static constexpr std::size_t max_batch_paths = 50;
    // Compact JSON bytes a batch may gather over all its router calls.
    static constexpr std::size_t max_batch_result_bytes = 4 * 1024 * 1024;

    // The fixed limits of the room detail's footprint, not the application's own.
    static constexpr std::uint64_t footprint_bytes_limit = 1'000'000;
    static constexpr std::uint64_t footprint_complexity_limit = 50'000;

    struct HttpClient {
        Socket socket = invalid_socket;
        std::string request_buffer;
        std::string response_buffer;
        bool closed = false;
        bool close_after_send = false;
        bool shutdown_sent = false;
        // Accept, a receive that kept data, a send that sent something (steady clock, ns).
        std::int64_t last_activity = 0;
        std::int64_t accepted_at = 0;
        // Where the head ends (0 until it has arrived) and the declared body length.
        std::size_t head_size = 0;
        std::size_t body_size = 0;
        bool has_body_size = false;
        // The request is complete and waits for its turn; 0 while none is.
        std::uint64_t complete_sequence = 0;
        // A reply queued while receiving leaves from the next pass on.
        bool hold_send = false;
    };

    explicit HttpServer(ServerManager& manager);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens the listening socket on a dotted IPv4 address; false when it cannot.
    bool listen(const std::string& address, std::uint16_t port);
    void mark_ready(Socket socket);
    void poll();

    void send_response(HttpClient& client, unsigned status, std::string_view body,
                       std::string_view content_type);
    void send_json(HttpClient& client, unsigned status, const nlohmann::json& value);
    void send_error(HttpClient& client, unsigned status, std::string_view message);

    // Turns the complete request of the client into exactly one queued reply.
    void handle_request(HttpClient& client);
    // Runs a batch body over the router; throws for a body that is no batch.
    nlohmann::json handle_batch(const nlohmann::json& request);
    // One admin API path to its JSON answer; throws std::out_of_range when nothing is found.
    nlohmann::json handle_api(std::string path);

    std::shared_ptr<App> find_app(std::string_view app_id);
    Lobby* find_lobby(App& app, std::string_view name, std::uint8_t type);
    Lobby* find_lobby_by_segment(App& app, std::string_view segment);

    // True while complete requests wait for a later pass: the next wait should not be long.
    bool has_pending() const;

    // The port the listening socket is bound to (0 without one); tests listen on port 0.
    std::uint16_t local_port() const;

    // True while the listening socket is handed to the selector (it is not while every slot is held).
    bool listen_watched() const { return listen_watched_; }

    // Router calls so far (every API request and every batch path).
    std::uint64_t api_calls = 0;
    // What one batch may gather; lowered by tests.
    std::size_t batch_result_limit_bytes = max_batch_result_bytes;

    std::function<void(Socket)> on_socket_added;
    std::function<void(Socket)> on_socket_removed;
    ServerManager& manager;
    std::shared_ptr<spdlog::logger> logger;
    Socket listen_socket = invalid_socket;
    std::vector<HttpClient> clients;
    std::vector<Socket> ready_sockets;

  private:
    void poll_pass();
    void accept_one(std::int64_t now);
    void receive(HttpClient& client, std::int64_t now);
    void check_complete(HttpClient& client, std::size_t searched_from);
    void send_some(HttpClient& client, std::int64_t now);
    void answer_pending();
    void reap();
    void end_failed_pass();
    void watch_listen(bool watch);
    bool is_ready(Socket socket) const;

    bool listening_ = false;
    bool listen_watched_ = false;
    std::uint64_t next_sequence_ = 1;
};

// The text of a reply with the fixed header layout; `error_form` gives the "Error" status line.
std::string format_http_reply(unsigned status, std::string_view body, std::string_view content_type,
                              bool error_form);

// The "Server" header's value: the program name and its build date and time.
std::string_view http_server_header();

// Compact JSON as every reply and batch placeholder writes it; text that is not UTF-8 is written
// with replacement characters.
std::string dump_json(const nlohmann::json& value);

// The paths a batch step's path expands to, given the bodies of the steps before it: every
// "{$steps<pointer>}" replaced by the (percent-encoded) text of the value it points at, a "/*" in
// the pointer fanning out over an array. Throws on a pointer that does not resolve and past the
// fan-out limit.
std::vector<std::string> expand_batch_path(const std::string& path, const nlohmann::json& bodies);

// '+' reads as a space and %XX as its byte; a '%' not followed by two hex digits stays.
std::string percent_decode(std::string_view text);
// Every byte but the unreserved ones (letters, digits, '-', '.', '_', '~') as %XX.
std::string percent_encode(std::string_view text);

}  // namespace server
