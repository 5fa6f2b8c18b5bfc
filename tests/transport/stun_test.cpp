/*
 * Checks STUN binding requests and responses at three levels: raw bytes through the parser, a
 * socket's single pending request, and a live coturn server on loopback. Hex strings assembled by
 * a small builder stand in for the network in the first two, so header lengths, ids and attributes
 * can be made wrong on purpose. The live test starts a child process, then asks it repeatedly
 * until a response clears the socket's pending state. Where that server cannot be started or exits
 * early, the test is skipped instead of failed.
 */
#include "transport/stun.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"
#include "transport/udp_socket.hpp"

// POSIX leaves this for the program to declare; posix_spawn gets it below so that turnserver
// inherits the test's environment.
extern char** environ;

namespace tavix::rudp {
namespace {

using tavix::test::from_hex;
using tavix::test::to_hex;

// These two spell the same twelve bytes and must change together: the parser is given the array,
// while the hand-written responses carry the text. The XORed address in xor_v6 depends on them
// too.
const StunTransactionId txid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr const char* txid_hex = "0102030405060708090A0B0C";

// The length is passed in as text and not computed, so a case can declare one that disagrees with
// its attributes. An honest "000C" is 12 bytes: a 4-byte attribute header plus an 8-byte IPv4
// value. The 20-byte message header is not counted.
std::string message(const char* type, const char* length, const char* attributes, const char* id = txid_hex,
                    const char* cookie = "2112A442") {
    return std::string(type) + length + cookie + id + attributes;
}

// XOR-MAPPED-ADDRESS of 192.0.2.1:32853: port 0x8055 ^ 0x2112 = 0xA147,
// address C0000201 ^ 2112A442 = E112A643.
constexpr const char* xor_v4 = "0020 0008 00 01 A147 E112A643";
// XOR-MAPPED-ADDRESS of [2001:db8::1]:5055: port 0x13BF ^ 0x2112 = 0x32AD, address XORed with the
// cookie and then the transaction id.
constexpr const char* xor_v6 = "0020 0014 00 02 32AD 0113A9FA 01020304 05060708 090A0B0D";
// MAPPED-ADDRESS of 10.0.0.7:8080, not XORed.
constexpr const char* mapped_v4 = "0001 0008 00 01 1F90 0A000007";

TEST(Stun, BindingRequestLayout) {
    EXPECT_EQ(to_hex(make_stun_binding_request(txid)),
              "000100002112a442" + std::string("0102030405060708090a0b0c"));
    // Transaction ids are drawn, not fixed.
    EXPECT_NE(random_stun_transaction_id(), random_stun_transaction_id());
}

// Parsing answers from hand-written bytes: the XOR forms, the mapped IPv4 form on an IPv6
// socket, and responses that must yield nothing (without ever reading past the message).
TEST(Stun, ParseResponses) {
    // A response can answer the request and still carry no usable address, so the two outcomes are
    // expected separately: an error response has answers true and endpoint "<endpoint>".
    struct Case {
        const char* name;
        std::string wire;
        bool ipv6_socket;
        bool answers;
        const char* endpoint;  // to_string(); "<endpoint>" for none
        int family;
    };
    // Its length field says 5, but the walk has to step over 8 value bytes to reach the next
    // attribute. With its 4-byte header that makes 12, and xor_v4 adds 12 more, hence the length
    // "0018" (24) where it is used.
    const std::string software = "8022 0005 6162636465 000000";  // skipped, padded to 8
    // Some cases turn on the numbers. The short IPv6 value declares 8 bytes where that family
    // needs 20, and the mapped address after it must still be found. "0009" claims one byte more
    // than the 8 left in the message. "0010" promises 16 attribute bytes when 12 follow, which
    // rejects the whole datagram, as does a total of 17 bytes, under the 20 of a header.
    const Case cases[] = {
        {"xor ipv4 on ipv4 socket", message("0101", "000C", xor_v4), false, true, "192.0.2.1:32853", AF_INET},
        {"xor ipv4 on ipv6 socket", message("0101", "000C", xor_v4), true, true, "192.0.2.1:32853", AF_INET6},
        {"xor ipv6", message("0101", "0018", xor_v6), true, true, "[2001:db8::1]:5055", AF_INET6},
        {"mapped ipv4", message("0101", "000C", mapped_v4), false, true, "10.0.0.7:8080", AF_INET},
        {"other attribute first", message("0101", "0018", (software + xor_v4).c_str()), false, true,
         "192.0.2.1:32853", AF_INET},
        {"trailing bytes after message", message("0101", "000C", xor_v4) + "FFFFFFFF", false, true,
         "192.0.2.1:32853", AF_INET},
        {"reserved byte not zero", message("0101", "000C", "0020 0008 01 01 A147 E112A643"), false, true,
         "<endpoint>", 0},
        {"short ipv6 value, walk goes on",
         message("0101", "0018", "0020 0008 00 02 32AD 0113A9FA 0001 0008 00 01 1F90 0A000007"), false, true,
         "10.0.0.7:8080", AF_INET},
        {"unknown family", message("0101", "000C", "0020 0008 00 03 A147 E112A643"), false, true,
         "<endpoint>", 0},
        {"binding error response", message("0111", "000C", xor_v4), false, true, "<endpoint>", 0},
        {"no attributes", message("0101", "0000", ""), false, true, "<endpoint>", 0},
        {"attribute longer than message", message("0101", "000C", "0020 0009 00 01 A147 E112A643"), false,
         true, "<endpoint>", 0},
        {"other transaction id", message("0101", "000C", xor_v4, "0102030405060708090A0B0D"), false, false,
         "<endpoint>", 0},
        {"wrong cookie", message("0101", "000C", xor_v4, txid_hex, "2112A443"), false, false, "<endpoint>",
         0},
        {"length beyond datagram", message("0101", "0010", xor_v4), false, false, "<endpoint>", 0},
        {"shorter than a header", "0101000C2112A442010203040506070809", false, false, "<endpoint>", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wire = from_hex(c.wire);
        const auto r = parse_stun_binding_response(wire, txid, c.ipv6_socket);
        EXPECT_EQ(r.answers_request, c.answers);
        EXPECT_EQ(r.endpoint.to_string(), c.endpoint);
        EXPECT_EQ(r.endpoint.family(), c.family);
        if (c.family == AF_INET6 && r.endpoint.is_ipv4_like()) {
            EXPECT_EQ(r.endpoint.length, 28);  // ::ffff:a.b.c.d, sendable from the IPv6 socket
        }
    }
}

// With one descriptor polled, 1 means it has something to report; a timeout (0) and a failed poll
// (-1) both come back as false.
bool wait_readable(const UdpSocket& socket, int timeout_ms) {
    pollfd p{socket.handle(), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// The socket keeps one request pending: an answer to another transaction is ignored and leaves
// it pending, the matching one ends it, and a repeat of it is ignored.
TEST(Stun, SocketMatchesResponsesToThePendingRequest) {
    // This socket never replies. It captures the request so its bytes can be checked, and the
    // responses are then handed straight to the parser.
    UdpSocket fake_server;
    ASSERT_TRUE(fake_server.bind(0, false));
    UdpSocket socket;
    ASSERT_TRUE(socket.bind(0, true));
    const auto answer = from_hex(message("0101", "000C", xor_v4));
    EXPECT_TRUE(socket.parse_stun_response(answer).empty());  // nothing asked yet

    ASSERT_TRUE(socket.send_stun_request(RudpEndpoint::parse("127.0.0.1", fake_server.local_port())));
    EXPECT_TRUE(socket.stun_pending());
    ASSERT_TRUE(wait_readable(fake_server, 2000));
    // Larger than the 20 bytes expected, so an overlong request would show up in the size check
    // instead of being cut to fit.
    std::vector<uint8_t> request(64);
    RudpEndpoint from;
    const auto got = fake_server.receive_from(request.data(), request.size(), from);
    ASSERT_EQ(got.status, ReceiveStatus::Datagram);
    request.resize(got.size);
    ASSERT_EQ(request.size(), 20u);
    EXPECT_EQ(to_hex(std::span<const uint8_t>(request).first(8)), "000100002112a442");
    const StunTransactionId& id = socket.stun_transaction_id();
    // The id sits at offset 8, after the type (2 bytes), the length (2) and the cookie (4).
    EXPECT_TRUE(std::equal(id.begin(), id.end(), request.begin() + 8));

    // Swapping in the id the socket drew leaves the address valid, because an IPv4 address is
    // XORed with the cookie alone. An IPv6 one would have to be encoded again.
    auto reply = from_hex(message("0101", "000C", xor_v4));
    std::copy(id.begin(), id.end(), reply.begin() + 8);
    auto other = reply;
    // Byte 19 is the last of the id, so this differs from the good reply in nothing but the
    // transaction.
    other[19] ^= 0xFF;
    EXPECT_TRUE(socket.parse_stun_response(other).empty());
    EXPECT_TRUE(socket.stun_pending());

    const auto mapped = socket.parse_stun_response(reply);
    EXPECT_EQ(mapped.to_string(), "192.0.2.1:32853");
    EXPECT_EQ(mapped.family(), AF_INET6);
    EXPECT_FALSE(socket.stun_pending());
    EXPECT_TRUE(socket.parse_stun_response(reply).empty());

    // A send that fails must not leave a request pending, or the socket would be waiting for an
    // answer to something it never sent.
    UdpSocket unbound;
    EXPECT_FALSE(unbound.send_stun_request(RudpEndpoint::parse("127.0.0.1", 1)));
    EXPECT_FALSE(unbound.stun_pending());
}

// A STUN server of Debian's coturn package, started on a free loopback port for one test.
class Coturn {
  public:
    // Each failure returns early with the reason in why_not_ and pid_ still -1, so a half-built
    // object can be queried and destroyed like a running one.
    Coturn() {
        const char* binary = "/usr/bin/turnserver";
        if (::access(binary, X_OK) != 0) {
            why_not_ = "turnserver is not installed (scripts/setup.sh installs coturn)";
            return;
        }
        // mkdtemp writes the final name over the X's, so this has to be a writable array. dir_ is
        // set after it succeeds, which keeps the destructor from removing a directory that was not
        // created here.
        char dir_template[] = "/tmp/tavix-coturn-XXXXXX";
        if (::mkdtemp(dir_template) == nullptr) {
            why_not_ = "cannot create a temporary directory";
            return;
        }
        dir_ = dir_template;
        {
            UdpSocket probe;  // a free port: bound, read back, released
            if (!probe.bind(0, false)) {
                why_not_ = "cannot find a free UDP port";
                return;
            }
            port_ = probe.local_port();
        }
        const std::string config = dir_ + "/turnserver.conf";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before turnserver is started to read it.
        std::ofstream(config) << "listening-ip=127.0.0.1\n"
                              << "listening-port=" << port_ << "\n"
                              << "stun-only\nno-cli\nno-tls\nno-dtls\nno-auth\nsimple-log\n"
                              << "log-file=" << dir_ << "/turn.log\n"
                              << "pidfile=" << dir_ << "/turn.pid\n"
                              << "userdb=" << dir_ << "/turndb\n";
        // argv holds plain pointers, so the strings behind them are named locals that outlive the
        // spawn call. The closing nullptr marks the end of the list.
        const std::string arg_c = "-c";
        std::vector<char*> argv = {const_cast<char*>(binary), const_cast<char*>(arg_c.c_str()),
                                   const_cast<char*>(config.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // The error comes back as the return value, not through errno, and pid_ is unspecified
        // after a failure, hence the reset to -1. Success means the process exists, not that it is
        // listening yet or accepted its configuration; exited() and the retries in ask() cover
        // that.
        const int rc = ::posix_spawn(&pid_, binary, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            why_not_ = "cannot start turnserver";
        }
    }
    // Waits for the child after the signal, so it is reaped and no longer writing its log when the
    // directory is removed.
    ~Coturn() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (!dir_.empty()) {
            // The error_code overload reports a failed removal without throwing, which a
            // destructor must not do.
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    bool started() const { return pid_ > 0; }
    // Polls without blocking: waitpid with WNOHANG gives 0 while the child runs and its pid once
    // it has ended. That call also reaps it, so pid_ is cleared to keep the destructor from
    // signalling a number the system may have reused. A server that never started counts as
    // exited.
    bool exited() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_not_ = "turnserver exited at start-up";
        }
        return pid_ <= 0;
    }
    uint16_t port() const { return port_; }
    const std::string& why_not() const { return why_not_; }

  private:
    // Positive while there is a child to stop and reap, -1 otherwise.
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string dir_;
    std::string why_not_;
};

// Asks a real server, asking again while it starts. An answer to an earlier request may arrive
// after a later one was sent; it is not ours and the wait goes on.
RudpEndpoint ask(UdpSocket& socket, Coturn& server) {
    const RudpEndpoint stun_server = resolve_endpoint("127.0.0.1", true, server.port());
    std::vector<uint8_t> buffer(1200);
    // With a silent server this gives up after about ten seconds, 50 requests with a 200 ms wait
    // each. A server that has died ends the loop sooner.
    for (int attempt = 0; attempt < 50 && !server.exited(); ++attempt) {
        if (!socket.send_stun_request(stun_server)) {
            return {};
        }
        while (wait_readable(socket, 200)) {
            RudpEndpoint from;
            const auto got = socket.receive_from(buffer.data(), buffer.size(), from);
            if (got.status != ReceiveStatus::Datagram || !(from == stun_server)) {
                continue;
            }
            RudpEndpoint mapped =
                socket.parse_stun_response(std::span<const uint8_t>(buffer.data(), got.size));
            // The pending flag decides, not the returned endpoint, since an empty one may just
            // mean a late answer to an earlier request.
            if (!socket.stun_pending()) {
                return mapped;
            }
        }
    }
    return {};
}

TEST(Stun, RealServerOnLoopbackReportsOurAddress) {
    Coturn server;
    if (!server.started()) {
        GTEST_SKIP() << "coturn unavailable: " << server.why_not();
    }
    for (bool dual_stack : {true, false}) {
        SCOPED_TRACE(dual_stack);
        UdpSocket socket;
        ASSERT_TRUE(socket.bind(0, dual_stack));
        const RudpEndpoint mapped = ask(socket, server);
        // An empty result from a server that is still running is not skipped: it falls through and
        // fails the checks below.
        if (mapped.empty() && server.exited()) {
            GTEST_SKIP() << "coturn unavailable: " << server.why_not();
        }
        // Nothing translates addresses on loopback, so the server must see the socket's own port.
        // The text is the same IPv4 form for both socket kinds; the family tells them apart.
        EXPECT_EQ(mapped.to_string(), "127.0.0.1:" + std::to_string(socket.local_port()));
        EXPECT_EQ(mapped.family(), dual_stack ? AF_INET6 : AF_INET);
        EXPECT_FALSE(socket.stun_pending());
        // The keep-alive is one zero byte to the same server.
        EXPECT_TRUE(
            socket.send_to(stun_keep_alive_datagram, resolve_endpoint("127.0.0.1", true, server.port())));
    }
}

}  // namespace
}  // namespace tavix::rudp
