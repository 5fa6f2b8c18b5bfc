#include "transport/udp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavix::rudp {
namespace {

bool wait_readable(const UdpSocket& socket, int timeout_ms) {
    pollfd p{socket.handle(), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

bool ipv6_loopback_available() {
    UdpSocket probe;
    return probe.bind(0, true) &&
           probe.send_to(std::vector<uint8_t>{1}, RudpEndpoint::parse("::1", probe.local_port()));
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return out;
}

struct Received {
    ReceiveResult result;
    std::vector<uint8_t> bytes;
    RudpEndpoint from;
};

Received receive(UdpSocket& socket, size_t capacity = 2048) {
    Received r;
    r.bytes.resize(capacity);
    if (!wait_readable(socket, 2000)) {
        r.result = {ReceiveStatus::NothingWaiting, 0};
        return r;
    }
    r.result = socket.receive_from(r.bytes.data(), capacity, r.from);
    r.bytes.resize(r.result.status == ReceiveStatus::Datagram ? r.result.size : 0);
    return r;
}

// Families of server socket, the client's source address, and the address the client aims at.
struct FamilyCase {
    const char* name;
    bool dual_stack;
    const char* client_host;
    bool needs_ipv6;
};

// A gathered send must arrive as one whole datagram in order, and the sender's address must
// equal the client's endpoint whichever family carried it.
TEST(UdpSocket, GatheredSendArrivesWholeOnBothFamilies) {
    const FamilyCase cases[] = {
        {"ipv4 socket, ipv4 client", false, "127.0.0.1", false},
        {"dual-stack socket, ipv4 client", true, "127.0.0.1", false},
        {"dual-stack socket, ipv6 client", true, "::1", true},
    };
    const bool have_ipv6 = ipv6_loopback_available();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_ipv6 && !have_ipv6) {
            continue;
        }
        UdpSocket server;
        ASSERT_TRUE(server.bind(0, c.dual_stack));
        ASSERT_TRUE(server.set_non_blocking(true));
        EXPECT_EQ(server.family(), c.dual_stack ? AF_INET6 : AF_INET);
        const uint16_t port = server.local_port();
        ASSERT_NE(port, 0);

        UdpSocket client;
        ASSERT_TRUE(client.connect(c.client_host, port));
        EXPECT_TRUE(client.connected());
        const auto a = pattern(12, 1), b = pattern(0, 0), d = pattern(700, 3), e = pattern(5, 9);
        const std::span<const uint8_t> pieces[] = {a, b, d, e};
        ASSERT_TRUE(client.send_buffers(pieces, RudpEndpoint{}));

        const auto got = receive(server);
        ASSERT_EQ(got.result.status, ReceiveStatus::Datagram);
        std::vector<uint8_t> expected = a;
        expected.insert(expected.end(), d.begin(), d.end());
        expected.insert(expected.end(), e.begin(), e.end());
        EXPECT_EQ(got.bytes, expected);
        EXPECT_EQ(got.from.port(), client.local_port());
        EXPECT_TRUE(got.from == RudpEndpoint::parse(c.client_host, client.local_port()))
            << got.from.to_string();

        // The reply goes back to the address as received.
        ASSERT_TRUE(server.send_to(a, got.from));
        const auto reply = receive(client);
        ASSERT_EQ(reply.result.status, ReceiveStatus::Datagram);
        EXPECT_EQ(reply.bytes, a);
    }
}

// A dual-stack socket cannot send to a plain IPv4 sockaddr; resolved and STUN addresses are
// plain IPv4, so they must be mapped on the way out or nothing would ever reach them.
TEST(UdpSocket, DualStackSocketSendsToPlainIpv4Endpoint) {
    UdpSocket target;
    ASSERT_TRUE(target.bind(0, false));
    UdpSocket sender;
    ASSERT_TRUE(sender.bind(0, true));
    const auto bytes = pattern(3, 4);
    ASSERT_TRUE(sender.send_to(bytes, RudpEndpoint::parse("127.0.0.1", target.local_port())));
    EXPECT_EQ(receive(target).bytes, bytes);

    // And the other way: an IPv4 socket given the mapped form.
    ASSERT_TRUE(target.send_to(bytes, RudpEndpoint::parse("::ffff:127.0.0.1", sender.local_port())));
    EXPECT_EQ(receive(sender).bytes, bytes);
}

// Without SO_REUSEADDR a second server on a bound port must fail to bind instead of silently
// sharing the first one's traffic.
// Guards the batched send: every datagram arrives whole and in order at its own destination
// (plain IPv4 ones through the dual-stack socket too), more than one system call's worth included.
TEST(UdpSocket, BatchedSendReachesEachDestination) {
    UdpSocket first;
    UdpSocket second;
    ASSERT_TRUE(first.bind(0, false));
    ASSERT_TRUE(second.bind(0, false));
    UdpSocket sender;
    ASSERT_TRUE(sender.bind(0, true));
    const RudpEndpoint to_first = RudpEndpoint::parse("127.0.0.1", first.local_port());
    const RudpEndpoint to_second = RudpEndpoint::parse("127.0.0.1", second.local_port());
    // The socket's own family, as the server's peers' addresses are: used as they are.
    const RudpEndpoint to_first_mapped = RudpEndpoint::parse("::ffff:127.0.0.1", first.local_port());
    const RudpEndpoint* destinations[] = {&to_first, &to_second, &to_first_mapped};
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<OutgoingDatagram> batch;
    for (int i = 0; i < 70; ++i) {
        payloads.push_back(pattern(static_cast<size_t>(10 + i), static_cast<uint8_t>(i)));
    }
    for (int i = 0; i < 70; ++i) {
        batch.push_back(OutgoingDatagram{payloads[i], destinations[i % 3]});
    }
    EXPECT_EQ(sender.send_batch(batch), 70u);
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(receive(i % 3 == 1 ? second : first).bytes, payloads[i]) << i;
    }
    // An unconnected socket cannot send to an empty endpoint: the batch stops there.
    const RudpEndpoint none;
    std::vector<OutgoingDatagram> broken{
        {payloads[0], &to_first}, {payloads[1], &none}, {payloads[2], &to_first}};
    EXPECT_EQ(sender.send_batch(broken), 1u);
}

TEST(UdpSocket, SecondBindOfABoundPortFails) {
    for (bool dual_stack : {false, true}) {
        SCOPED_TRACE(dual_stack);
        UdpSocket first;
        ASSERT_TRUE(first.bind(0, dual_stack));
        UdpSocket second;
        EXPECT_FALSE(second.bind(first.local_port(), dual_stack));
        EXPECT_FALSE(second.valid());
        EXPECT_FALSE(second.bind(first.local_port(), !dual_stack));
        int reuse = 1;
        socklen_t length = sizeof(reuse);
        ASSERT_EQ(::getsockopt(first.handle(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
        EXPECT_EQ(reuse, 0);
    }
}

// The server asks for non-blocking mode again with every peer it accepts; the mode must still
// follow each request that changes it, and a reopened socket must be set afresh.
TEST(UdpSocket, NonBlockingModeFollowsEveryChange) {
    UdpSocket socket;
    ASSERT_TRUE(socket.bind(0, true));
    auto non_blocking = [&] { return (::fcntl(socket.handle(), F_GETFL) & O_NONBLOCK) != 0; };
    for (bool wanted : {true, true, false, false, true}) {
        EXPECT_TRUE(socket.set_non_blocking(wanted));
        EXPECT_EQ(non_blocking(), wanted);
    }
    socket.close();
    ASSERT_TRUE(socket.bind(0, true));
    EXPECT_FALSE(non_blocking());
    EXPECT_TRUE(socket.set_non_blocking(true));
    EXPECT_TRUE(non_blocking());
}

// A socket inherited by a child process would keep the port open after the parent is gone.
TEST(UdpSocket, SocketsAreCloseOnExec) {
    UdpSocket bound;
    ASSERT_TRUE(bound.bind(0, true));
    EXPECT_NE(::fcntl(bound.handle(), F_GETFD) & FD_CLOEXEC, 0);
    UdpSocket connected;
    ASSERT_TRUE(connected.connect("127.0.0.1", bound.local_port()));
    EXPECT_NE(::fcntl(connected.handle(), F_GETFD) & FD_CLOEXEC, 0);
}

// "Nothing waiting" must not look like an empty datagram (which is a datagram), and a datagram
// longer than the buffer must be dropped rather than handed on cut short.
TEST(UdpSocket, ReceiveTellsNothingWaitingEmptyAndTruncatedApart) {
    UdpSocket server;
    ASSERT_TRUE(server.bind(0, true));
    ASSERT_TRUE(server.set_non_blocking(true));
    std::vector<uint8_t> buffer(64);
    RudpEndpoint from = RudpEndpoint::parse("1.2.3.4", 1);
    auto r = server.receive_from(buffer.data(), buffer.size(), from);
    EXPECT_EQ(r.status, ReceiveStatus::NothingWaiting);
    EXPECT_TRUE(from.empty());

    UdpSocket client;
    ASSERT_TRUE(client.connect("127.0.0.1", server.local_port()));
    ASSERT_TRUE(client.send({}));
    auto empty = receive(server, 64);
    EXPECT_EQ(empty.result.status, ReceiveStatus::Datagram);
    EXPECT_EQ(empty.result.size, 0u);
    EXPECT_TRUE(empty.result.has_datagram());
    EXPECT_EQ(empty.from.port(), client.local_port());

    ASSERT_TRUE(client.send(pattern(100, 1)));
    ASSERT_TRUE(client.send(pattern(10, 2)));
    auto truncated = receive(server, 64);
    EXPECT_EQ(truncated.result.status, ReceiveStatus::Truncated);
    EXPECT_EQ(truncated.result.size, 100u);
    EXPECT_FALSE(truncated.result.has_datagram());
    // The long datagram is gone; the next one is read intact.
    auto next = receive(server, 64);
    ASSERT_EQ(next.result.status, ReceiveStatus::Datagram);
    EXPECT_EQ(next.bytes, pattern(10, 2));

    UdpSocket closed;
    EXPECT_EQ(closed.receive_from(buffer.data(), buffer.size(), from).status, ReceiveStatus::Error);
}

TEST(UdpSocket, PieceListsBeyondTheGatherLimit) {
    UdpSocket server;
    ASSERT_TRUE(server.bind(0, false));
    ASSERT_TRUE(server.set_non_blocking(true));
    UdpSocket sender;
    ASSERT_TRUE(sender.bind(0, false));
    const auto to = RudpEndpoint::parse("127.0.0.1", server.local_port());

    // 65 pieces: copied into one 1200-byte buffer, so 1201 bytes cannot go.
    std::vector<std::vector<uint8_t>> storage(65, pattern(18, 1));
    storage[0] = pattern(1201 - 64 * 18, 5);
    std::vector<std::span<const uint8_t>> pieces(storage.begin(), storage.end());
    EXPECT_FALSE(sender.send_buffers(pieces, to));
    storage[0].pop_back();  // 1200 bytes
    pieces.assign(storage.begin(), storage.end());
    ASSERT_TRUE(sender.send_buffers(pieces, to));
    std::vector<uint8_t> expected;
    for (const auto& s : storage) {
        expected.insert(expected.end(), s.begin(), s.end());
    }
    auto got = receive(server);
    ASSERT_EQ(got.result.status, ReceiveStatus::Datagram);
    EXPECT_EQ(got.bytes, expected);  // and the refused 1201-byte one never arrived before it

    // 64 pieces go out gathered whatever their total.
    std::vector<std::vector<uint8_t>> big(64, pattern(40, 2));
    std::vector<std::span<const uint8_t>> big_pieces(big.begin(), big.end());
    ASSERT_TRUE(sender.send_buffers(big_pieces, to));
    EXPECT_EQ(receive(server, 4096).result.size, 64u * 40);

    // No endpoint and not connected: nowhere to send.
    EXPECT_FALSE(sender.send_buffers(pieces, RudpEndpoint{}));
    EXPECT_FALSE(sender.send(expected));
    UdpSocket none;
    EXPECT_FALSE(none.send_to(expected, to));
}

TEST(UdpSocket, ConnectNeedsALiteral) {
    UdpSocket socket;
    EXPECT_FALSE(socket.connect("localhost", 9));
    EXPECT_FALSE(socket.valid());
    EXPECT_FALSE(socket.connected());
}

// The 8 MiB buffers absorb bursts between ticks; when the kernel grants less, operators must be
// told, since the server then silently loses datagrams under load.
TEST(UdpSocket, ReportsWhenTheKernelCapsTheBuffers) {
    long rmem_max = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
    std::vector<std::string> lines;
    UdpSocket socket;
    socket.on_log = [&](std::string_view text) { lines.emplace_back(text); };
    ASSERT_TRUE(socket.bind(0, true));
    bool receive_capped = false;
    for (const auto& line : lines) {
        receive_capped |= line.starts_with("UDP receive buffer capped by the kernel at ");
    }
    if (rmem_max <= 0) {
        GTEST_SKIP() << "cannot read net.core.rmem_max";
    }
    // Linux books twice the request up to twice rmem_max.
    EXPECT_EQ(receive_capped, 2 * rmem_max < UdpSocket::buffer_size_bytes) << rmem_max;
}

TEST(ResolveEndpoint, LiteralsNamesAndEmpty) {
    EXPECT_TRUE(resolve_endpoint("", true, 1).empty());
    const auto v4 = resolve_endpoint("10.1.2.3", false, 19302);
    EXPECT_EQ(v4.to_string(), "10.1.2.3:19302");
    EXPECT_EQ(resolve_endpoint("2001:db8::5", false, 3).to_string(), "[2001:db8::5]:3");

    const auto local4 = resolve_endpoint("localhost", false, 3478);
    ASSERT_FALSE(local4.empty());
    EXPECT_EQ(local4.family(), AF_INET);
    EXPECT_EQ(local4.port(), 3478);
    EXPECT_EQ(local4.length, 16);
    const auto any = resolve_endpoint("localhost", true, 3478);
    ASSERT_FALSE(any.empty());
    EXPECT_EQ(any.port(), 3478);
}

}  // namespace
}  // namespace tavix::rudp
