/*
 * Puts a lossy relay between real loopback sockets and checks what arrives at each end. A client
 * sends to the relay's port, the server socket reads what came through together with the port it
 * came from, and answers go back to that port. The first test has no loss conditions and looks at
 * addressing; the second drops datagrams towards the server and compares the arrivals with the
 * relay's own counters. Everything runs over the kernel's UDP stack, so the receives wait with
 * time-outs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/udp_loss_relay.hpp"

namespace {

// A bound loopback UDP socket for the test's own ends of the relay.
struct Socket {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::uint16_t port = 0;
    Socket() {
        // The port stays 0, so bind takes any free one; getsockname then reads back which it was.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t length = sizeof(addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
    }
    ~Socket() { ::close(fd); }
    void send_to(std::uint16_t to, const std::string& text) const {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(to);
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    // The next datagram within `ms`, with the port it came from; empty text on time-out.
    std::pair<std::string, std::uint16_t> receive(int ms = 1000) const {
        pollfd p{fd, POLLIN, 0};
        // Poll gives 0 on time-out and a negative value on error; both come back as empty text
        // with port 0.
        if (::poll(&p, 1, ms) <= 0) {
            return {};
        }
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const auto n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        return {std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), ntohs(from.sin_port)};
    }
};

// Each client reaches the server from its own port, and answers find their way back.
TEST(UdpLossRelay, KeepsClientsApartBothWays) {
    Socket server, a, b;
    support::UdpLossRelay relay(server.port, {}, {}, 1);
    a.send_to(relay.port(), "from a");
    const auto [first, a_seen] = server.receive();
    EXPECT_EQ(first, "from a");
    b.send_to(relay.port(), "from b");
    const auto [second, b_seen] = server.receive();
    EXPECT_EQ(second, "from b");
    EXPECT_NE(a_seen, b_seen);
    EXPECT_NE(a_seen, relay.port());
    EXPECT_EQ(relay.clients(), 2u);

    // Answered in reverse order of arrival, and the older client last: a relay that sent every
    // answer to its latest client would hand "to a" to b.
    server.send_to(b_seen, "to b");
    server.send_to(a_seen, "to a");
    const auto [to_b, b_from] = b.receive();
    EXPECT_EQ(to_b, "to b");
    EXPECT_EQ(b_from, relay.port());
    EXPECT_EQ(a.receive().first, "to a");
}

// Loss follows the seeded conditions: with 50% one way about half arrive, none twice.
TEST(UdpLossRelay, DropsByItsConditions) {
    Socket server, client;
    tavix::test::LinkConditions half;
    half.loss_percent = 50;
    support::UdpLossRelay relay(server.port, half, {}, 7);
    constexpr int sent = 200;
    for (int i = 0; i < sent; ++i) {
        client.send_to(relay.port(), std::to_string(i));
        // Spreads the burst over at least 40 ms, since a datagram lost in a full socket buffer
        // would be missing from the relay's count and break the sum checked at the end.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::set<std::string> arrived;
    int copies = 0;
    for (;;) {
        const auto [text, from] = server.receive(300);
        // The sent texts are "0" to "199", never empty, so empty text means 300 ms of silence.
        if (text.empty()) {
            break;
        }
        arrived.insert(text);
        ++copies;
    }
    // The set folds repeats together, so the two numbers differ as soon as one text arrives twice.
    EXPECT_EQ(copies, static_cast<int>(arrived.size()));
    // With 200 sent, between 51 and 149 must arrive, a wide band around the expected 100.
    EXPECT_GT(arrived.size(), sent / 4u);
    EXPECT_LT(arrived.size(), sent * 3u / 4u);
    EXPECT_EQ(relay.counters().lost + arrived.size(), static_cast<std::uint64_t>(sent));
}

}  // namespace
