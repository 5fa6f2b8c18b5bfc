/*
 * Runs the real server binary as a separate process and checks it from outside, through its output
 * and, where it listens, over loopback TCP. Each test writes a config.yml into a temporary
 * directory, starts the process there and waits for a log line before it goes on, since that line
 * is the sign that the start-up step has been reached.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace {

using support::lines_with;
using support::ServerProcess;
using support::TempDir;

std::string http_block(std::uint16_t port) {
    return "HTTP:\n  enabled: true\n  address: 127.0.0.1\n  port: " + std::to_string(port) + "\n";
}

// The binary logs its start-up lines, serves the pages, and answers the API from its own state.
TEST(HttpExecutable, ServesOnItsPort) {
    TempDir dir;
    const auto port = support::free_tcp_port();
    dir.write("config.yml", "NoBanner: true\n" + http_block(port));
    ServerProcess process(dir.path());
    const auto listening = "Listening on http://127.0.0.1:" + std::to_string(port);
    // A request sent before this line appears could be refused, so the test stops here if it does
    // not come.
    ASSERT_TRUE(process.wait_for_output(listening)) << process.out();
    EXPECT_EQ(lines_with(process.out(), "Initializing HTTP Server on port " + std::to_string(port)).size(),
              1u);

    const auto page = support::parse_http_reply(support::http_get_blocking(port, "/"));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Tavix Server Monitor</title>"), std::string::npos);
    const auto connections = support::parse_http_reply(support::http_get_blocking(port, "/connections"));
    ASSERT_TRUE(connections.has_value());
    EXPECT_EQ(connections->body, "[]");
    const auto stats =
        support::parse_http_reply(support::http_get_blocking(port, "/stats/idle_time/max/60000"));
    ASSERT_TRUE(stats.has_value());
    // The value depends on real run time, so only its form as plain digits is checked.
    EXPECT_TRUE(std::regex_match(stats->body, std::regex("[0-9]+"))) << stats->body;
}

// A taken port is reported and start-up goes on with an inert server.
TEST(HttpExecutable, BindErrorOnATakenPort) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one; getsockname
    // reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The holder is closed only after the process has exited, so the port stays taken for the
    // whole run.
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t size = sizeof(addr);
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &size);
    const auto port = ntohs(addr.sin_port);

    TempDir dir;
    dir.write("config.yml", "NoBanner: true\n" + http_block(port));
    ServerProcess process(dir.path());
    ASSERT_TRUE(process.wait_for_output("Failed to bind HTTP server to port " + std::to_string(port) +
                                        "! Is the port already in use?"))
        << process.out();
    EXPECT_TRUE(process.running());
    process.signal(SIGINT);
    EXPECT_EQ(process.wait_exit(), 0);
    ::close(holder);
}

// A child serves its own HTTP block on the parent's port moved by its link's descriptor.
TEST(HttpExecutable, ChildServesOnItsOwnPort) {
    TempDir dir;
    const auto port = support::free_tcp_port();
    const auto udp = support::free_udp_port();
    dir.write("config.yml", "NoBanner: true\n" + http_block(port) + "Servers:\n  NameServer:\n    - port: " +
                                std::to_string(udp) + "\n      subprocess: true\n");
    ServerProcess process(dir.path());
    const std::regex listening(R"(Listening on http://127\.0\.0\.1:([0-9]+))");
    std::vector<std::uint16_t> ports;
    // Up to 100 looks with 100 ms between them give the child about ten seconds to start.
    for (int i = 0; i < 100 && ports.size() < 2; ++i) {
        // Each look scans the whole output again. Without the reset, the parent's line seen twice
        // would count as two servers.
        ports.clear();
        // The regex iterators point into this string, so it needs a name and must outlive the loop
        // over them.
        const auto out = process.out();
        for (auto it = std::sregex_iterator(out.begin(), out.end(), listening); it != std::sregex_iterator();
             ++it) {
            ports.push_back(static_cast<std::uint16_t>(std::stoi((*it)[1].str())));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(ports.size(), 2u) << process.out();
    // The parent's line is expected first. The child's port depends on a descriptor number, so it
    // is only required to differ.
    EXPECT_EQ(ports[0], port);
    EXPECT_NE(ports[1], port);
    for (const auto p : ports) {
        const auto reply = support::parse_http_reply(support::http_get_blocking(p, "/connections"));
        ASSERT_TRUE(reply.has_value()) << p;
        EXPECT_EQ(reply->body, "[]");
    }
}

}  // namespace
