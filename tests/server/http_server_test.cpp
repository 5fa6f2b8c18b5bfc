/*
 * Drives the HTTP server over real loopback sockets in the same thread as its clients, so the
 * fixture's server does nothing until a test ticks the manager. Raw clients send bytes, and a pass
 * of pump() lets the server accept, read, answer or close. The tests look both at the bytes a
 * client receives and at the server's own client entries. Time comes from a fake clock, so limits
 * of 30 s are checked to the nanosecond without waiting. Later tests build servers of their own to
 * watch the socket hooks, refused addresses and a taken port.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "http_server.hpp"
#include "server_manager.hpp"
#include "support/fake_clock.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/server_connection.hpp"
#include "web_pages.hpp"

namespace {

using server::HttpServer;
using support::RawHttpClient;

constexpr std::int64_t second_ns = 1'000'000'000;

// A manager in this process with its HTTP block on an ephemeral loopback port and a fake clock.
struct HttpFixture : ::testing::Test {
    // Order matters: the clock and the log capture must exist before make() runs, and http and
    // port are read from the manager built just above them.
    support::FakeClock clock;
    support::LogCapture logs;
    std::unique_ptr<server::ServerManager> manager = make();
    HttpServer& http = *manager->http_server;
    std::uint16_t port = http.local_port();

    static std::unique_ptr<server::ServerManager> make() {
        auto config = support::quiet_config();
        // Port 0 asks the system for a free port, which local_port() then reports.
        config.HTTP = server::HttpServerConfig{true, "127.0.0.1", 0};
        auto m = std::make_unique<server::ServerManager>(std::move(config));
        // Loops here can make thousands of passes, so the socket wait is set to 1 ms.
        m->socket_wait_ms = 1;
        return m;
    }

    void pump() { manager->tick(); }
    // The callback holds the fixture by pointer, so it must not outlive it. Client helpers take it
    // to move the server while they wait, as no other thread does so.
    std::function<void()> pumper() {
        return [this] { pump(); };
    }
    std::string exchange(std::string_view request) { return support::http_exchange(port, request, pumper()); }

    // Ticks until the server holds `count` clients.
    void accept_until(std::size_t count) {
        for (int i = 0; i < 5000 && http.clients.size() < count; ++i) {
            pump();
        }
        // A fatal assertion leaves just this helper; the calling test is marked as failed but runs
        // on.
        ASSERT_EQ(http.clients.size(), count);
    }
    // Counts by prefix, so the descriptor number at the end of each line does not matter.
    std::size_t timeouts() const {
        auto warnings = logs.messages(spdlog::level::warn);
        return static_cast<std::size_t>(
            std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& m) { return m.starts_with("Client timed out (fd: "); }));
    }
};

// The day fills two columns, with a space before a single digit, which is the layout of the
// __DATE__ macro, so both ' 7' and '17' match.
const std::regex server_header_pattern(
    R"(TavixServer \((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d{4} \d\d:\d\d:\d\d\))");

// Both reply forms byte for byte: four headers in this order, nothing else, and the error body.
TEST_F(HttpFixture, RepliesHaveTheFixedLayout) {
    const std::string server = std::string(server::http_server_header());
    ASSERT_TRUE(std::regex_match(server, server_header_pattern)) << server;

    // The reason phrase does not follow the code: 201 still says OK, and the failures below say
    // Error.
    EXPECT_EQ(server::format_http_reply(201, "hello", "text/plain", false),
              "HTTP/1.1 201 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n"
              "Server: " +
                  server + "\r\n\r\nhello");

    const auto bad = exchange("garbage\r\n\r\n");
    EXPECT_EQ(bad,
              "HTTP/1.1 400 Error\r\nContent-Type: application/json\r\nContent-Length: 23\r\n"
              "Connection: close\r\nServer: " +
                  server + "\r\n\r\n{\"error\":\"Bad Request\"}");

    const auto page = exchange("GET /style.css HTTP/1.1\r\n\r\n");
    EXPECT_EQ(page, "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: " +
                        std::to_string(server::web::style_css.size()) + "\r\nConnection: close\r\nServer: " +
                        server + "\r\n\r\n" + std::string(server::web::style_css));
}

// One table of raw requests: dispatch by method and path, and the status of each failure.
TEST_F(HttpFixture, DispatchAndStatusMapping) {
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string type;
        std::string body;  // "*page*" compares with the page named by the type
    };
    // The expected pages come from the same web constants that hold the page text, so editing a
    // page needs no change here.
    const std::string dashboard(server::web::dashboard_html);
    const std::string stats(server::web::stats_html);
    const std::string not_found = R"({"error":"Not Found"})";
    // Two spaces still make a complete request line, hence 404 and not 400. Where a batch has no
    // Content-Length, the bytes that came with the head are its body. Text that is not valid JSON
    // or a step without a path gives 400, while other exceptions give 500 with their message.
    // Inside a batch an unknown path leaves the reply at 200 and shows as status 500 in its step,
    // although the same path asked for directly gives 404.
    const Case cases[] = {
        {"dashboard", "GET / HTTP/1.1\r\n\r\n", 200, "text/html", dashboard},
        {"query is not part of the path", "GET /?x=1 HTTP/1.1\r\n\r\n", 200, "text/html", dashboard},
        {"metrics page", "GET /stats HTTP/1.1\r\n\r\n", 200, "text/html", stats},
        {"stats with a slash goes to the API", "GET /stats/ HTTP/1.1\r\n\r\n", 404, "application/json",
         not_found},
        {"encoded slash goes to the API", "GET /%2F HTTP/1.1\r\n\r\n", 404, "application/json", not_found},
        {"HEAD of / is the API's /", "HEAD / HTTP/1.1\r\n\r\n", 404, "application/json", not_found},
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 404, "application/json", not_found},
        {"lower-case get is the API", "get /style.css HTTP/1.1\r\n\r\n", 404, "application/json", not_found},
        {"DELETE reads like GET", "DELETE /connections HTTP/1.1\r\n\r\n", 200, "application/json", "[]"},
        {"GET of /batch is an API path", "GET /batch HTTP/1.1\r\n\r\n", 404, "application/json", not_found},
        {"empty request line", "\r\n\r\n", 400, "application/json", R"({"error":"Bad Request"})"},
        {"short request line", "GET /\r\n\r\n", 400, "application/json", R"({"error":"Bad Request"})"},
        {"unknown metric", "GET /stats/wait_time/avg/1000 HTTP/1.1\r\n\r\n", 500, "application/json",
         R"({"error":"Internal Error: Unknown metric. Expected: busy_time, idle_time"})"},
        {"unknown metric type", "GET /stats/idle_time/mean/1000 HTTP/1.1\r\n\r\n", 404, "application/json",
         not_found},
        {"bad duration", "GET /stats/idle_time/max/-5 HTTP/1.1\r\n\r\n", 500, "application/json",
         R"({"error":"Internal Error: Invalid duration parameter"})"},
        {"batch of an empty array", "POST /batch HTTP/1.1\r\n\r\n[]", 500, "application/json",
         R"({"error":"Internal Error: Batch request must contain a 'steps' array"})"},
        {"batch of an empty object", "POST /batch HTTP/1.1\r\n\r\n{}", 500, "application/json",
         R"({"error":"Internal Error: Batch request must contain a 'steps' array"})"},
        {"batch without body", "POST /batch HTTP/1.1\r\n\r\n", 400, "application/json",
         R"({"error":"Invalid JSON payload"})"},
        {"truncated batch", "POST /batch HTTP/1.1\r\n\r\n{\"steps\":[", 400, "application/json",
         R"({"error":"Invalid JSON payload"})"},
        {"batch with comments", "POST /batch HTTP/1.1\r\n\r\n{/*x*/\"steps\":[]}", 400, "application/json",
         R"({"error":"Invalid JSON payload"})"},
        {"batch step without path", "POST /batch HTTP/1.1\r\n\r\n{\"steps\":[{}]}", 400, "application/json",
         R"({"error":"Invalid JSON payload"})"},
        {"batch", "POST /batch HTTP/1.1\r\n\r\n{\"steps\":[{\"path\":\"/connections\"}]}", 200,
         "application/json", R"([{"body":[],"status":200,"step":0}])"},
        {"batch step failing is still 200",
         "POST /batch HTTP/1.1\r\n\r\n{\"steps\":[{\"path\":\"/nothing\"}]}", 200, "application/json",
         R"([{"error":"Endpoint not found","status":500,"step":0}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a connection of its own, since the server answers one request and then
        // closes.
        const auto reply = support::parse_http_reply(exchange(c.request));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->status_line,
                  "HTTP/1.1 " + std::to_string(c.status) + (c.status == 200 ? " OK" : " Error"));
        EXPECT_EQ(reply->header("Content-Type"), c.type);
        EXPECT_EQ(reply->header("Content-Length"), std::to_string(reply->body.size()));
        EXPECT_EQ(reply->body, c.body);
    }
}

// Builds a complete request of exactly total bytes. Head and tail take 34 + 4 = 38 bytes, so total
// must be at least that or the unsigned subtraction wraps; for 65536 the padding is 65498 letters.
std::string padded_request(std::size_t total) {
    const std::string head = "GET /connections HTTP/1.1\r\nX-Pad: ";
    const std::string tail = "\r\n\r\n";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
}

// The request cap, byte-by-byte arrival, back-to-back requests and the declared body length.
TEST_F(HttpFixture, RequestLimitsAndCompletion) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent one by one, with passes in between
        int status;
        std::string body;
    };
    const std::string batch = R"({"steps":[{"path":"/connections"}]})";
    const std::string batch_ok = R"([{"body":[],"status":200,"step":0}])";
    const std::string too_large = R"({"error":"Payload Too Large"})";
    const std::string bad = R"({"error":"Bad Request"})";
    // The argument is one header line without its line end, or two joined by a line break, as in
    // the case with differing lengths.
    auto post = [&](const std::string& length_header) {
        return "POST /batch HTTP/1.1\r\n" + length_header + "\r\n\r\n";
    };
    // The cap covers head and body together. With Content-Length: 65500 the head has 47 bytes, and
    // the sum of 65547 is over 65536, so the request is refused from its head alone although the
    // number itself is below the cap. A number with too many digits for an integer counts as too
    // large, not as malformed. In the case with zz, 35 of the 37 bytes after the head are used.
    const Case cases[] = {
        {"65536 bytes", {padded_request(65536)}, 200, "[]"},
        {"65537 bytes", {padded_request(65537)}, 413, too_large},
        {"body in a second packet",
         {post("Content-Length: " + std::to_string(batch.size())), batch},
         200,
         batch_ok},
        {"length in any letter case",
         {post("content-LENGTH:  " + std::to_string(batch.size()) + " "), batch},
         200,
         batch_ok},
        {"bytes past the body are not body",
         {post("Content-Length: " + std::to_string(batch.size())) + batch + "zz"},
         200,
         batch_ok},
        {"length not a number", {post("Content-Length: 12a")}, 400, bad},
        {"negative length", {post("Content-Length: -1")}, 400, bad},
        {"two lengths that differ", {post("Content-Length: 3\r\nContent-Length: 4")}, 400, bad},
        {"length past the cap", {post("Content-Length: 65537")}, 413, too_large},
        {"length that cannot fit with its head", {post("Content-Length: 65500")}, 413, too_large},
        {"huge length", {post("Content-Length: 99999999999999999999999")}, 413, too_large},
        {"back to back: only the first answered",
         {"GET /connections HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\n\r\n"},
         200,
         "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client(port);
        for (const auto& piece : c.pieces) {
            ASSERT_TRUE(client.send(piece));
            // The passes between pieces let the server read them separately, so a head whose body
            // is still to come has to wait for it instead of being answered at once.
            for (int i = 0; i < 5; ++i) {
                pump();
            }
        }
        ASSERT_TRUE(support::pump_until_closed(client, pumper()));
        const auto reply = support::parse_http_reply(client.received());
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        // Exactly one reply per connection.
        EXPECT_EQ(client.received().find("HTTP/1.1", 1), std::string::npos);
    }
}

// A request is handled in the pass its blank line arrives, not before; an oversize byte is refused
// and its reply leaves in the next pass.
TEST_F(HttpFixture, ByteByByteArrival) {
    const std::string request = "GET /connections HTTP/1.1\r\n\r\n";
    RawHttpClient client(port);
    accept_until(1);
    for (std::size_t i = 0; i < request.size(); ++i) {
        client.send(request.substr(i, 1));
        pump();
        pump();
        // The flag must turn true with the last byte and not before. The entry is still there at
        // that point, because this client has not closed its side.
        EXPECT_EQ(http.clients.front().close_after_send, i + 1 == request.size()) << i;
    }
    ASSERT_TRUE(support::pump_until_closed(client, pumper()));
    EXPECT_EQ(support::parse_http_reply(client.received())->body, "[]");
    // The old slot has to be empty before the next client connects, or accept_until(1) would be
    // satisfied by the old entry.
    client.close();
    for (int i = 0; i < 50 && !http.clients.empty(); ++i) {
        pump();
    }

    RawHttpClient big(port);
    accept_until(1);
    // The cap itself is allowed: 65536 bytes without a blank line are held as an unfinished
    // request, and one byte more is refused.
    big.send(std::string(65536, 'a'));
    for (int i = 0; i < 50 && http.clients.front().request_buffer.size() < 65536; ++i) {
        pump();
    }
    ASSERT_EQ(http.clients.front().request_buffer.size(), 65536u);
    big.send("b");
    // The pass that reads the byte queues the reply without sending it.
    for (int i = 0; i < 50 && !http.clients.front().close_after_send; ++i) {
        pump();
    }
    ASSERT_TRUE(http.clients.front().close_after_send);
    EXPECT_FALSE(http.clients.front().response_buffer.empty());
    pump();
    EXPECT_TRUE(http.clients.front().response_buffer.empty());
    ASSERT_TRUE(support::pump_until_closed(big, pumper()));
    EXPECT_EQ(support::parse_http_reply(big.received())->status, 413);
}

// Fake-clock time-outs: idle, a trickler that never completes its request, and a client that keeps
// sending after its reply.
TEST_F(HttpFixture, TimeOuts) {
    // Silent: 30 s exactly is kept, a nanosecond more is not.
    {
        RawHttpClient silent(port);
        accept_until(1);
        // Kept for the log check, as the entry is gone after the time-out.
        const auto fd = http.clients.front().socket;
        clock.advance_ns(30 * second_ns);
        pump();
        EXPECT_EQ(http.clients.size(), 1u);
        EXPECT_EQ(timeouts(), 0u);
        clock.advance_ns(1);
        pump();
        EXPECT_EQ(http.clients.size(), 0u);
        EXPECT_EQ(timeouts(), 1u);
        EXPECT_EQ(logs.messages(spdlog::level::warn).back(),
                  "Client timed out (fd: " + std::to_string(fd) + ")");
        EXPECT_TRUE(support::pump_until_closed(silent, pumper()));
        // A time-out closes the connection without sending a reply.
        EXPECT_TRUE(silent.received().empty());
    }
    // A byte every 29 s keeps the idle clock fresh but not the request deadline.
    {
        RawHttpClient trickler(port);
        accept_until(1);
        const auto fd = http.clients.front().socket;
        trickler.send("G");
        pump();
        // The letter sent at 29 s means the client has been idle for just 1 s when the clock
        // reaches 30 s, so the close a nanosecond later comes from the limit on the whole request,
        // counted from the accept. A byte sent before that last pass does not save the connection.
        clock.advance_ns(29 * second_ns);
        trickler.send("E");
        pump();
        pump();
        EXPECT_EQ(http.clients.size(), 1u);
        clock.advance_ns(1 * second_ns);
        pump();
        EXPECT_EQ(http.clients.size(), 1u) << "exactly 30 s after the accept is kept";
        clock.advance_ns(1);
        trickler.send("T");
        pump();
        EXPECT_EQ(http.clients.size(), 0u);
        EXPECT_EQ(logs.messages(spdlog::level::warn).back(),
                  "Client timed out (fd: " + std::to_string(fd) + ")");
    }
    // After its reply, what a client sends is discarded and does not hold the slot.
    {
        RawHttpClient chatty(port);
        accept_until(1);
        chatty.send("GET /connections HTTP/1.1\r\n\r\n");
        // Waits until the server has finished with the reply. The clock does not move here, so the
        // 30 s below count from the reply.
        for (int i = 0; i < 50 && !http.clients.front().shutdown_sent; ++i) {
            pump();
        }
        ASSERT_TRUE(http.clients.front().shutdown_sent);
        // Six steps of 5 s come to exactly 30 s, which is still kept. If the discarded bytes
        // refreshed the idle clock, the extra nanosecond after the loop would not end the
        // connection.
        for (int i = 0; i < 6; ++i) {
            clock.advance_ns(5 * second_ns);
            chatty.send("more");
            pump();
            ASSERT_EQ(http.clients.size(), 1u);
        }
        clock.advance_ns(1);
        pump();
        EXPECT_EQ(http.clients.size(), 0u);
        chatty.read_available();
        EXPECT_EQ(support::parse_http_reply(chatty.received())->body, "[]");
    }
}

// With every slot held the listening socket leaves the selector, so a pending connection cannot
// make each wait return at once; it is accepted once a slot frees.
TEST_F(HttpFixture, FullServerStopsWatchingTheListeningSocket) {
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    // Taking each connection before the next one is made keeps the entries in connection order,
    // which the check on the front entry below needs.
    for (std::size_t i = 0; i < HttpServer::max_clients; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>(port));
        accept_until(i + 1);
    }
    EXPECT_FALSE(http.listen_watched());
    EXPECT_FALSE(manager->selector.is_registered(http.listen_socket));
    // The connection can be made although no slot is free, because the kernel queues it until the
    // server accepts it.
    auto last = std::make_unique<RawHttpClient>(port);
    for (int i = 0; i < 20; ++i) {
        pump();
    }
    EXPECT_EQ(http.clients.size(), HttpServer::max_clients);

    // Entries stand in accept order, so the front changes once the first client is removed, even
    // if the system gives its descriptor number to a later connection.
    const auto first_fd = http.clients.front().socket;
    clients.front()->close();
    for (int i = 0; i < 50 && http.clients.front().socket == first_fd; ++i) {
        pump();
    }
    ASSERT_NE(http.clients.front().socket, first_fd);
    // Freeing the slot must already have put the listening socket back. The queued connection is
    // then taken in the passes of accept_until.
    EXPECT_TRUE(http.listen_watched());
    EXPECT_TRUE(manager->selector.is_registered(http.listen_socket));
    accept_until(HttpServer::max_clients);
    last->send("GET /connections HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(support::pump_until_closed(*last, pumper()));
    EXPECT_EQ(support::parse_http_reply(last->received())->body, "[]");
}

// A reply that leaves over several passes: each partial send refreshes the idle clock, and a reset
// in the middle costs that client only, even with SIGPIPE at its default.
TEST_F(HttpFixture, LargeReplyAndResetMidway) {
    // By default SIGPIPE ends the process, so a send on the reset connection that raised it would
    // kill the whole test run. The earlier handler is put back at the end.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    RawHttpClient client(port, 4096);
    accept_until(1);
    auto& held = http.clients.front();
    // A small send buffer keeps the 8 MiB reply from leaving in one pass.
    const int small = 4096;
    ::setsockopt(static_cast<int>(held.socket), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    // The reply is queued directly, without a request, so the test can choose its size.
    http.send_response(held, 200, std::string(8 * 1024 * 1024, 'x'), "text/plain");
    pump();
    const auto left_after_one = http.clients.front().response_buffer.size();
    EXPECT_GT(left_after_one, 0u);
    // Two steps of 20 s add up to 40 s, which would be past the idle limit if nothing had
    // refreshed it. The client reads before each pass to make room, and the bytes that then leave
    // keep the entry alive. The limit on an unfinished request does not end it either, although no
    // request was ever sent.
    clock.advance_ns(20 * second_ns);
    client.read_available();
    pump();
    EXPECT_LT(http.clients.front().response_buffer.size(), left_after_one);
    clock.advance_ns(20 * second_ns);
    client.read_available();
    pump();
    ASSERT_EQ(http.clients.size(), 1u) << "each partial send refreshes the idle clock";

    client.close(true);
    for (int i = 0; i < 50 && !http.clients.empty(); ++i) {
        pump();
    }
    EXPECT_TRUE(http.clients.empty());
    EXPECT_EQ(support::parse_http_reply(exchange("GET /connections HTTP/1.1\r\n\r\n"))->body, "[]");
    std::signal(SIGPIPE, previous);
}

// More complete requests than one pass answers: all are answered, oldest first, over several
// passes, without new readiness.
TEST_F(HttpFixture, RequestsBeyondThePerPassCapWait) {
    // With at most N answers per pass, 2N + 3 requests need at least three passes.
    const std::size_t count = HttpServer::max_requests_per_poll * 2 + 3;
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>(port));
        accept_until(i + 1);
    }
    // The requests are sent with no pass in between, so they wait together and the cap has
    // something to hold back.
    for (auto& client : clients) {
        client->send("GET /connections HTTP/1.1\r\n\r\n");
    }
    // An answered client keeps its entry while its own side stays open, so this count does not
    // fall during the loop.
    auto answered = [&] {
        return static_cast<std::size_t>(
            std::count_if(http.clients.begin(), http.clients.end(),
                          [](const HttpServer::HttpClient& c) { return c.close_after_send; }));
    };
    std::vector<std::size_t> per_pass;
    bool pending_seen = false;
    for (int i = 0; i < 50 && answered() < count; ++i) {
        const auto before = answered();
        pump();
        if (answered() > before) {
            per_pass.push_back(answered() - before);
        }
        // While requests wait, the server says so, and the manager's next wait is short.
        pending_seen = pending_seen || http.has_pending();
        // Before the first pass with answers nothing counts as pending, and after the last answer
        // nothing is left. In between has_pending() must be true.
        EXPECT_EQ(http.has_pending(), answered() < count && answered() > 0);
    }
    EXPECT_TRUE(pending_seen);
    ASSERT_EQ(answered(), count);
    ASSERT_GE(per_pass.size(), 3u);
    for (const auto n : per_pass) {
        EXPECT_LE(n, HttpServer::max_requests_per_poll);
    }
    for (auto& client : clients) {
        ASSERT_TRUE(support::pump_until_closed(*client, pumper()));
        EXPECT_EQ(support::parse_http_reply(client->received())->body, "[]");
    }
}

// A failure inside a pass is logged and ends only that pass: the server goes on serving.
TEST_F(HttpFixture, FailureInAPassIsContained) {
    // Saved because the manager's server needs its own hook again for the request at the end.
    const auto manager_hook = http.on_socket_added;
    http.on_socket_added = [](HttpServer::Socket) { throw std::runtime_error("hook failed"); };
    RawHttpClient first(port);
    for (int i = 0; i < 20 && logs.messages(spdlog::level::err).empty(); ++i) {
        pump();
    }
    ASSERT_FALSE(logs.messages(spdlog::level::err).empty());
    EXPECT_EQ(logs.messages(spdlog::level::err).back(), "Uncaught exception in HTTP poll: hook failed");
    http.on_socket_added = manager_hook;
    EXPECT_EQ(support::parse_http_reply(exchange("GET /connections HTTP/1.1\r\n\r\n"))->body, "[]");
}

// Every socket handed to the selector is taken back exactly once; at destruction the listening
// socket goes first, then the clients in accept order.
TEST_F(HttpFixture, EverySocketAddedIsRemovedOnce) {
    // Declared outside the block because the server's destructor, which runs at the end of it,
    // still calls the hooks that fill them.
    std::vector<HttpServer::Socket> added;
    std::vector<HttpServer::Socket> removed;
    {
        // The manager does not tick this server, so the test marks sockets as ready and calls
        // poll() itself.
        HttpServer own(*manager);
        // Set before listen(), so that the listening socket is recorded as added[0].
        own.on_socket_added = [&](HttpServer::Socket s) { added.push_back(s); };
        own.on_socket_removed = [&](HttpServer::Socket s) { removed.push_back(s); };
        ASSERT_TRUE(own.listen("127.0.0.1", 0));
        RawHttpClient a(own.local_port());
        RawHttpClient b(own.local_port());
        RawHttpClient c(own.local_port());
        for (int i = 0; i < 3; ++i) {
            own.mark_ready(own.listen_socket);
            own.poll();
        }
        ASSERT_EQ(own.clients.size(), 3u);
        // One leaves during the server's life.
        a.close();
        for (int i = 0; i < 50 && own.clients.size() == 3; ++i) {
            own.mark_ready(own.clients.front().socket);
            own.poll();
        }
        ASSERT_EQ(own.clients.size(), 2u);
        ASSERT_EQ(removed.size(), 1u);
        // What is recorded from here on comes from the destructor.
        removed.clear();
    }
    ASSERT_EQ(added.size(), 4u);
    // added[1] is absent because it belongs to a, the client that left earlier.
    EXPECT_EQ(removed, (std::vector<HttpServer::Socket>{added[0], added[2], added[3]}));
}

// The listen step's refusals: no name resolution, no IPv6, and a taken port.
TEST_F(HttpFixture, ListenRefusals) {
    for (const std::string address : {"localhost", "::1", "256.0.0.1", ""}) {
        SCOPED_TRACE(address);
        HttpServer own(*manager);
        EXPECT_FALSE(own.listen(address, 0));
        EXPECT_EQ(own.listen_socket, HttpServer::invalid_socket);
        EXPECT_EQ(logs.messages(spdlog::level::err).back(), "Invalid address: " + address);
    }
    std::vector<HttpServer::Socket> added;
    HttpServer taken(*manager);
    taken.on_socket_added = [&](HttpServer::Socket s) { added.push_back(s); };
    // The fixture's own server holds this port. The failed attempt must not call the hook, and
    // poll() has to work without a listening socket.
    EXPECT_FALSE(taken.listen("127.0.0.1", port));
    EXPECT_TRUE(added.empty());
    taken.poll();
    EXPECT_TRUE(taken.clients.empty());
}

// The manager's side: the start-up lines, the bind error, and a server that is still polled.
TEST(HttpManager, SetUpAndBindError) {
    support::FakeClock clock;
    support::LogCapture logs;
    const auto port = support::free_tcp_port();
    auto config = support::quiet_config();
    config.HTTP = server::HttpServerConfig{true, "127.0.0.1", port};
    server::ServerManager first(config);
    auto infos = logs.messages(spdlog::level::info);
    EXPECT_NE(
        std::find(infos.begin(), infos.end(), "Initializing HTTP Server on port " + std::to_string(port)),
        infos.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Listening on http://127.0.0.1:" + std::to_string(port)),
              infos.end());
    // The first manager is still alive and holds the port. The second keeps its server object
    // after the failed bind, and a tick with it must pass without an exception.
    server::ServerManager second(config);
    ASSERT_TRUE(second.http_server);
    EXPECT_EQ(logs.messages(spdlog::level::err).back(),
              "Failed to bind HTTP server to port " + std::to_string(port) + "! Is the port already in use?");
    second.socket_wait_ms = 1;
    second.tick();

    config.HTTP->enabled = false;
    server::ServerManager disabled(config);
    // With the block disabled there is no server object at all, unlike after a failed bind.
    EXPECT_FALSE(disabled.http_server);
    auto debug = logs.messages(spdlog::level::debug);
    EXPECT_EQ(debug.back(), "HTTP Server disabled in config.");
}

}  // namespace
