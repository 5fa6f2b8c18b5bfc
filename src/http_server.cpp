/*
 * Serves the admin pages and the JSON API over non-blocking sockets, without a thread or wait of
 * its own. The caller reports readable sockets through mark_ready and then calls poll, which makes
 * one pass: accept, read, answer, send, and close what is finished. Each connection carries one
 * request, and the fields of its HttpClient say how far it has come: complete_sequence is nonzero
 * while a whole request waits for its answer, close_after_send is set once a reply is queued, and
 * closed hands the client to reap. The on_socket_added and on_socket_removed hooks tell the owner
 * which sockets to watch.
 */
#include "http_server.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clock.hpp"
#include "logger.hpp"
#include "serialization/http_request.hpp"
#include "web_pages.hpp"

namespace server {

namespace {

int fd_of(HttpServer::Socket socket) {
    return static_cast<int>(socket);
}

// Errors that mean "try again later", an interrupted call included. Any other error on a client
// socket closes that client.
bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

constexpr std::string_view header_end = "\r\n\r\n";

// Folds only ASCII letters, which is enough for header names and does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

enum class BodyLength { none, valid, malformed, too_large };

// The Content-Length of a request head (its text up to the blank line). Several fields must agree.
BodyLength read_content_length(std::string_view head, std::size_t& length) {
    BodyLength result = BodyLength::none;
    // The first line break ends the request line, so the loop starts at the first header field. A
    // head without any field has no line break and gives none.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        std::size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        const auto line = head.substr(start, end - start);
        pos = end;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos ||
            !equals_ignoring_case(trim(line.substr(0, colon)), "content-length")) {
            continue;
        }
        const auto value = trim(line.substr(colon + 1));
        // Only plain digits pass, so "+5", "-5" and "5, 5" are malformed.
        if (value.empty() ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return BodyLength::malformed;
        }
        std::size_t parsed = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        // A number too big for size_t counts as too large, not as malformed, so the client gets a
        // 413. The cap also keeps the later sum of head and body length from wrapping around.
        if (ec == std::errc::result_out_of_range || parsed > HttpServer::max_request_bytes) {
            return BodyLength::too_large;
        }
        if (ec != std::errc{} || ptr != value.data() + value.size() ||
            (result == BodyLength::valid && parsed != length)) {
            return BodyLength::malformed;
        }
        length = parsed;
        result = BodyLength::valid;
    }
    return result;
}

}  // namespace

// Built at the first call and kept for the life of the process, so the returned view stays valid.
// The date and time are those at which this file was compiled.
std::string_view http_server_header() {
    static const std::string text = std::string("TavixServer (") + __DATE__ + " " + __TIME__ + ")";
    return text;
}

std::string format_http_reply(unsigned status, std::string_view body, std::string_view content_type,
                              bool error_form) {
    std::string reply;
    // The extra 160 bytes leave room for the head, so that the appends below usually need no
    // second allocation.
    reply.reserve(body.size() + 160);
    reply += "HTTP/1.1 ";
    reply += std::to_string(status);
    // The reason phrase is just one of two words, so a 404 starts with "HTTP/1.1 404 Error".
    // Clients go by the number.
    reply += error_form ? " Error\r\n" : " OK\r\n";
    reply += "Content-Type: ";
    reply += content_type;
    reply += "\r\nContent-Length: ";
    reply += std::to_string(body.size());
    reply += "\r\nConnection: close\r\nServer: ";
    reply += http_server_header();
    reply += "\r\n\r\n";
    reply += body;
    return reply;
}

// Compact output with UTF-8 left as it is. Invalid UTF-8 is replaced by U+FFFD; the default
// handler would throw, and one odd byte in a name or property would then cost the whole answer.
std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpServer::HttpServer(ServerManager& server_manager)
    : manager(server_manager), logger(make_logger("HTTPServer")) {}

// Each hook runs before its close, while the descriptor still belongs to this server; after the
// close the system may give the same number to another socket.
HttpServer::~HttpServer() {
    if (listen_socket != invalid_socket) {
        if (listen_watched_ && on_socket_removed) {
            on_socket_removed(listen_socket);
        }
        ::close(fd_of(listen_socket));
    }
    for (auto& client : clients) {
        if (on_socket_removed) {
            on_socket_removed(client.socket);
        }
        ::close(fd_of(client.socket));
    }
}

bool HttpServer::listen(const std::string& address, std::uint16_t port) {
    // Non-blocking, so an accept cannot stall the caller if the waiting connection has gone away
    // again.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    listen_socket = static_cast<Socket>(fd);
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Accepts a numeric IPv4 address only; a host name such as "localhost" ends here.
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        logger->error("Invalid address: {}", address);
        ::close(fd);
        listen_socket = invalid_socket;
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, listen_backlog) != 0) {
        return false;
    }
    listening_ = true;
    watch_listen(true);
    logger->info("Listening on http://{}:{}", address, port);
    return true;
}

// True while a complete request still waits for its answer, as happens when answer_pending runs
// into its limits. Such a request needs another poll but no new socket event.
bool HttpServer::has_pending() const {
    return std::any_of(clients.begin(), clients.end(), [](const HttpClient& c) {
        return !c.closed && c.complete_sequence != 0 && !c.close_after_send;
    });
}

// Asks the system for the port, so it also gives the real one after listening on port 0. Zero
// means that there is no socket or the query failed.
std::uint16_t HttpServer::local_port() const {
    if (listen_socket == invalid_socket) {
        return 0;
    }
    sockaddr_in addr{};
    socklen_t size = sizeof(addr);
    if (::getsockname(fd_of(listen_socket), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

// Calls a hook only when the state changes, so accept_one and reap can ask for a state without
// causing a double registration or removal.
void HttpServer::watch_listen(bool watch) {
    if (watch == listen_watched_) {
        return;
    }
    listen_watched_ = watch;
    const auto& hook = watch ? on_socket_added : on_socket_removed;
    if (hook) {
        hook(listen_socket);
    }
}

// Marks last for one pass, since poll clears them at its end. Marking a socket twice does no harm.
void HttpServer::mark_ready(Socket socket) {
    ready_sockets.push_back(socket);
}

bool HttpServer::is_ready(Socket socket) const {
    return std::find(ready_sockets.begin(), ready_sockets.end(), socket) != ready_sockets.end();
}

void HttpServer::poll() {
    if (listen_socket == invalid_socket) {
        return;
    }
    try {
        poll_pass();
    } catch (const std::exception& e) {
        // One bad request or a failed allocation must not end the process; the pass is over.
        logger->error("Uncaught exception in HTTP poll: {}", e.what());
        end_failed_pass();
    } catch (...) {
        logger->error("Uncaught exception in HTTP poll: unknown");
        end_failed_pass();
    }
}

// Clients already marked closed are still released after a failed pass, and the marks are dropped
// so that they do not carry over into the next one.
void HttpServer::end_failed_pass() {
    try {
        reap();
    } catch (...) {
        // A hook failing again leaves the clients to the next pass.
    }
    ready_sockets.clear();
}

void HttpServer::poll_pass() {
    const std::int64_t now = steady_now_ns();
    // Accepting comes before the loops because it may reallocate the client list, to which they
    // hold references.
    if (clients.size() < max_clients && is_ready(listen_socket)) {
        accept_one(now);
    }
    for (auto& client : clients) {
        client.hold_send = false;
        if (client.closed) {
            continue;
        }
        const bool waiting_for_request = !client.close_after_send && client.complete_sequence == 0;
        // Two limits apply. The idle one restarts with data received or sent, and it also ends
        // answered clients that never close. The request one runs from the accept, so a client
        // sending one byte at a time cannot hold its place forever. A complete request waiting for
        // its answer is exempt from both.
        if (client.complete_sequence == 0 &&
            (now - client.last_activity > idle_timeout_ns ||
             (waiting_for_request && now - client.accepted_at > request_timeout_ns))) {
            logger->warn("Client timed out (fd: {})", client.socket);
            client.closed = true;
            // Emptied so that the send loop below skips this client and reap just closes it.
            client.response_buffer.clear();
            continue;
        }
        // A complete request waiting for its turn is not read further: what follows it is no part of it.
        if (client.complete_sequence == 0 && is_ready(client.socket)) {
            receive(client, now);
        }
    }
    answer_pending();
    for (auto& client : clients) {
        // A client whose peer has closed but whose reply is still queued gets one last send before
        // reap releases it.
        if (client.closed && client.response_buffer.empty()) {
            continue;
        }
        if (!client.hold_send) {
            send_some(client, now);
        }
        // Once the reply is out, only the sending side is shut down. The client then stays, with
        // its input read and discarded, until the peer closes or the idle limit passes. Closing
        // with unread input could make TCP reset the connection and lose the reply.
        if (!client.closed && client.close_after_send && client.response_buffer.empty() &&
            !client.shutdown_sent) {
            ::shutdown(fd_of(client.socket), SHUT_WR);
            client.shutdown_sent = true;
        }
    }
    reap();
    ready_sockets.clear();
}

// Takes one connection per pass. Others stay in the system's queue, where the listening socket
// still shows as readable.
void HttpServer::accept_one(std::int64_t now) {
    const int fd = ::accept4(fd_of(listen_socket), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    HttpClient client;
    client.socket = static_cast<Socket>(fd);
    client.last_activity = now;
    client.accepted_at = now;
    clients.push_back(std::move(client));
    if (on_socket_added) {
        on_socket_added(static_cast<Socket>(fd));
    }
    if (clients.size() >= max_clients) {
        // Level-triggered readiness of a listening socket we do not accept from would wake every wait.
        watch_listen(false);
    }
}

// Reads at most one chunk per pass, so a fast sender cannot keep the other clients waiting. It
// also serves answered clients, whose input is dropped.
void HttpServer::receive(HttpClient& client, std::int64_t now) {
    char chunk[read_chunk_bytes];
    const auto n = ::recv(fd_of(client.socket), chunk, sizeof(chunk), 0);
    // The peer has finished sending. For an answered client this is the normal end of the
    // exchange.
    if (n == 0) {
        client.closed = true;
        return;
    }
    if (n < 0) {
        if (!would_block(errno)) {
            client.closed = true;
        }
        return;
    }
    const auto size = static_cast<std::size_t>(n);
    if (client.close_after_send) {
        // Discarded, and no reason to keep the connection: the idle clock runs on.
        return;
    }
    client.last_activity = now;
    if (client.request_buffer.size() + size > max_request_bytes) {
        send_error(client, 413, "Payload Too Large");
        // Keeps the reply back for this pass; poll_pass clears the flag at the start of the next
        // one.
        client.hold_send = true;
        return;
    }
    // The blank line may be split between two reads, so the search steps back by three bytes, one
    // less than its length. With 100 bytes buffered it starts at 97, without scanning the whole
    // buffer again.
    const std::size_t searched_from =
        client.request_buffer.size() >= 3 ? client.request_buffer.size() - 3 : 0;
    client.request_buffer.append(chunk, size);
    check_complete(client, searched_from);
}

// Decides whether the buffer holds a whole request and, if so, gives it a place in the queue. The
// head is examined only once, since a nonzero head_size means that it has been found; later calls
// just compare sizes. An error queues a reply and leaves complete_sequence at 0, so the request
// never reaches answer_pending.
void HttpServer::check_complete(HttpClient& client, std::size_t searched_from) {
    auto& buffer = client.request_buffer;
    if (client.head_size == 0) {
        const auto end = buffer.find(header_end, searched_from);
        if (end == std::string::npos) {
            return;
        }
        client.head_size = end + header_end.size();
        std::size_t length = 0;
        switch (read_content_length(std::string_view(buffer).substr(0, end), length)) {
            case BodyLength::none:
                break;
            case BodyLength::malformed:
                send_error(client, 400, "Bad Request");
                return;
            case BodyLength::too_large:
                send_error(client, 413, "Payload Too Large");
                return;
            case BodyLength::valid:
                if (client.head_size + length > max_request_bytes) {
                    send_error(client, 413, "Payload Too Large");
                    return;
                }
                client.body_size = length;
                client.has_body_size = true;
                break;
        }
    }
    // With a head of 80 bytes and a declared body of 20, this waits for 100. Without a declared
    // length the request is complete as soon as its head is.
    if (buffer.size() < client.head_size + client.body_size) {
        return;
    }
    // Bytes past a declared body belong to no request; without a declared length whatever came
    // with the head is its body.
    if (client.has_body_size) {
        // If 105 bytes have arrived where 100 were announced, the last 5 are cut off before
        // parsing.
        buffer.resize(client.head_size + client.body_size);
    }
    client.complete_sequence = next_sequence_++;
}

// Answers waiting requests in the order in which they became complete, not in list order, so a
// client late in the list is not passed over. Those beyond the count or time limit keep their
// number and come first in the next pass.
void HttpServer::answer_pending() {
    std::vector<HttpClient*> pending;
    for (auto& client : clients) {
        if (!client.closed && client.complete_sequence != 0 && !client.close_after_send) {
            pending.push_back(&client);
        }
    }
    std::sort(pending.begin(), pending.end(), [](const HttpClient* a, const HttpClient* b) {
        return a->complete_sequence < b->complete_sequence;
    });
    if (pending.size() > max_requests_per_poll) {
        pending.resize(max_requests_per_poll);
    }
    const auto started = steady_now_ns();
    for (auto* client : pending) {
        // The first request is always answered, so each pass makes progress even when one answer
        // uses up the whole budget. Time is checked only between requests; a running one is not
        // interrupted.
        if (client != pending.front() && steady_now_ns() - started > answer_budget_ns) {
            break;
        }
        // Cleared before the work, so that a request whose handling throws is not taken up again
        // in every later pass.
        client->complete_sequence = 0;
        handle_request(*client);
        // Held once it is answered: its buffer is no longer needed.
        std::string().swap(client->request_buffer);
    }
}

void HttpServer::send_some(HttpClient& client, std::int64_t now) {
    if (client.response_buffer.empty()) {
        return;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the process by default.
    const auto n = ::send(fd_of(client.socket), client.response_buffer.data(), client.response_buffer.size(),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        client.last_activity = now;
        // The system may take only part of the reply. The rest stays at the front of the buffer
        // for the next pass.
        client.response_buffer.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && !would_block(errno)) {
        client.closed = true;
    }
}

// Releases the closed clients and moves the others forward in one sweep, keeping their order. The
// hook has to run before the close, while the descriptor number is still this client's.
void HttpServer::reap() {
    auto keep = clients.begin();
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (it->closed) {
            if (on_socket_removed) {
                on_socket_removed(it->socket);
            }
            ::close(fd_of(it->socket));
            continue;
        }
        // Skipped while nothing has been removed yet, which avoids moving a client onto itself.
        if (keep != it) {
            *keep = std::move(*it);
        }
        ++keep;
    }
    clients.erase(keep, clients.end());
    // Undoes the pause that accept_one sets when the list is full. Without it no new connection
    // would be noticed after a full house.
    if (clients.size() < max_clients && listening_ && !listen_watched_) {
        watch_listen(true);
    }
}

// Only queues the reply; send_some delivers it. Setting close_after_send takes the client out of
// the pending requests and makes poll_pass shut down the sending side once the buffer is empty.
void HttpServer::send_response(HttpClient& client, unsigned status, std::string_view body,
                               std::string_view content_type) {
    client.response_buffer += format_http_reply(status, body, content_type, false);
    client.close_after_send = true;
}

void HttpServer::send_json(HttpClient& client, unsigned status, const nlohmann::json& value) {
    send_response(client, status, dump_json(value), "application/json");
}

void HttpServer::send_error(HttpClient& client, unsigned status, std::string_view message) {
    const nlohmann::json body = {{"error", message}};
    client.response_buffer += format_http_reply(status, dump_json(body), "application/json", true);
    client.close_after_send = true;
}

// Parses the request and queues exactly one reply, turning exceptions into status codes. Only POST
// to /batch is special; other methods and paths not matched below go to the router like a GET.
void HttpServer::handle_request(HttpClient& client) {
    const auto parsed = tavix::ser::parse_http_request(client.request_buffer);
    if (!parsed) {
        send_error(client, 400, "Bad Request");
        return;
    }
    const auto& request = *parsed;
    try {
        if (request.method == "POST" && request.path == "/batch") {
            try {
                const auto body = nlohmann::json::parse(request.body);
                send_json(client, 200, handle_batch(body));
            } catch (const nlohmann::json::exception&) {
                send_error(client, 400, "Invalid JSON payload");
            }
            return;
        }
        if (request.method == "GET") {
            if (request.path == "/") {
                send_response(client, 200, web::dashboard_html, "text/html");
                return;
            }
            // Only the exact path is the page; "/stats/..." goes on to the router and returns a
            // number.
            if (request.path == "/stats") {
                send_response(client, 200, web::stats_html, "text/html");
                return;
            }
            if (request.path == "/style.css") {
                send_response(client, 200, web::style_css, "text/css");
                return;
            }
        }
        send_json(client, 200, handle_api(request.path));
    } catch (const std::out_of_range&) {
        send_error(client, 404, "Not Found");
    } catch (const std::exception& e) {
        send_error(client, 500, std::string("Internal Error: ") + e.what());
    }
}

// Decodes one path segment: "%2F" gives 2 * 16 + 15 = 47, a '/', and '+' gives a space. A '%'
// without two hex digits after it stays as it is, so "100%" is unchanged.
std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The counterpart of percent_decode. Everything outside letters, digits and "-._~" is encoded byte
// by byte, '+' included, as "%2B"; left plain, it would be decoded to a space.
std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that the shift below gives an index from 0 to 15 even for bytes above 127:
        // 0xE9 becomes "%E9".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

}  // namespace server
