/*
 * Passes UDP datagrams between clients and one server port through a simulated link, on a single
 * worker thread. Each turn of run() reads the front socket for client traffic and the per-client
 * sockets for server traffic, hands it all to the link, then sends on whatever the link releases
 * as due. Clients are added at their first datagram and stay until destruction, so node numbers
 * remain valid. mutex_ guards the client list and the link against clients() and counters().
 */
#include "support/udp_loss_relay.hpp"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace support {

namespace {

constexpr int server_node = 0;

int loopback_socket(std::uint16_t port, std::uint16_t* bound) {
    // The read loops in run() depend on the non-blocking mode: on an empty queue a receive returns
    // -1 instead of waiting.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("relay: socket failed");
    }
    // Bursts of a whole room's events must not overflow before the thread reads them.
    const int size = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        throw std::runtime_error("relay: bind failed");
    }
    // With port 0 the system picks a port, so the real one is read back. The sockets towards the
    // server pass null, as their port is not needed here.
    if (bound) {
        socklen_t length = sizeof(addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        *bound = ntohs(addr.sin_port);
    }
    return fd;
}

}  // namespace

UdpLossRelay::UdpLossRelay(std::uint16_t server_port, const tavix::test::LinkConditions& to_server,
                           const tavix::test::LinkConditions& to_client, std::uint32_t seed)
    : server_port_(server_port), link_(seed) {
    front_ = loopback_socket(0, &port_);
    // Every direction towards a client uses the default; towards the server each client's own.
    link_.set_conditions(to_client);
    to_server_ = to_server;
    // The thread starts last because run() uses the front socket, the link conditions and
    // to_server_ without waiting for them.
    thread_ = std::thread([this] { run(); });
}

UdpLossRelay::~UdpLossRelay() {
    stop_ = true;
    // The sockets may be closed only after the join, since the thread still uses them until it
    // sees stop_, normally after a poll of about 1 ms.
    thread_.join();
    for (auto& c : clients_) {
        ::close(c.socket);
    }
    ::close(front_);
}

std::size_t UdpLossRelay::clients() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

tavix::test::LinkCounters UdpLossRelay::counters() const {
    std::lock_guard lock(mutex_);
    return link_.counters();
}

std::uint32_t UdpLossRelay::now_ms() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Finds the sender's node or registers a new one. The caller must hold mutex_, because clients_
// may grow here.
int UdpLossRelay::client_node(const sockaddr_in& from) {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i].address.sin_port == from.sin_port &&
            clients_[i].address.sin_addr.s_addr == from.sin_addr.s_addr) {
            return static_cast<int>(i) + 1;
        }
    }
    Client c;
    c.address = from;
    c.socket = loopback_socket(0, nullptr);
    // Connecting the socket fixes its remote end, so run() can use plain send and recv, and
    // datagrams from other endpoints are not delivered to it.
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(server_port_);
    ::connect(c.socket, reinterpret_cast<sockaddr*>(&server), sizeof(server));
    clients_.push_back(c);
    // The size after the push is the node number: the first client, at index 0, becomes node 1.
    const int node = static_cast<int>(clients_.size());
    link_.set_conditions(node, server_node, to_server_);
    return node;
}

void UdpLossRelay::run() {
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buffer(65536);
    std::vector<pollfd> polls;
    while (!stop_) {
        {
            // The descriptors are copied under the lock so that the poll can wait without it and
            // counters() is not held up.
            std::lock_guard lock(mutex_);
            polls.assign(1, pollfd{front_, POLLIN, 0});
            for (const auto& c : clients_) {
                polls.push_back(pollfd{c.socket, POLLIN, 0});
            }
        }
        // A short wait: held-back datagrams fall due while nothing arrives.
        ::poll(polls.data(), polls.size(), 1);
        std::lock_guard lock(mutex_);
        const auto now = now_ms();
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof(from);
            const auto n = ::recvfrom(front_, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &length);
            // Only a negative result ends the loop; 0 is an empty datagram and is passed on like
            // the others.
            if (n < 0) {
                break;
            }
            const int node = client_node(from);
            link_.send(node, server_node, {buffer.data(), static_cast<std::size_t>(n)}, now);
        }
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            for (;;) {
                const auto n = ::recv(clients_[i].socket, buffer.data(), buffer.size(), 0);
                if (n < 0) {
                    break;
                }
                link_.send(server_node, static_cast<int>(i) + 1, {buffer.data(), static_cast<std::size_t>(n)},
                           now);
            }
        }
        // The sender's node selects the socket: a datagram from node 3 leaves through clients_[2],
        // the endpoint the server knows that client by.
        for (const auto& d : link_.receive(server_node, now)) {
            ::send(clients_[static_cast<std::size_t>(d.from - 1)].socket, d.bytes.data(), d.bytes.size(), 0);
        }
        // Traffic to clients leaves through the front socket, so answers come from the port they
        // sent to.
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            for (const auto& d : link_.receive(static_cast<int>(i) + 1, now)) {
                const auto& to = clients_[i].address;
                ::sendto(front_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to));
            }
        }
    }
}

}  // namespace support
