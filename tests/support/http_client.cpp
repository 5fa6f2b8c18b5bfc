/*
 * Talks HTTP over loopback TCP, taking the peer's close as the end of a reply. RawHttpClient works
 * on a non-blocking socket, and pump_until_closed alternates its reads with a callback that lets a
 * server in the same thread run. http_exchange wraps this for one request, and parse_http_reply
 * splits the collected text. http_get_blocking waits in poll without a callback, so its server has
 * to run elsewhere, such as on another thread.
 */
#include "support/http_client.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace support {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

RawHttpClient::RawHttpClient(std::uint16_t port, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        throw std::runtime_error("socket failed");
    }
    // This comes before connect because TCP settles window scaling in the handshake. Zero or less
    // keeps the system default.
    if (receive_buffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    const auto addr = loopback(port);
    // Loopback connects complete in the kernel (into the listen backlog) without the server's help.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

RawHttpClient::~RawHttpClient() {
    close();
}

bool RawHttpClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            // A full socket buffer is retried every millisecond without limit and without pumping,
            // so a request larger than the buffers needs a server that reads on its own.
            if (errno == EAGAIN || errno == EINTR) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool RawHttpClient::read_available() {
    char buffer[65536];
    while (fd_ >= 0 && !peer_closed_) {
        const auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (n > 0) {
            received_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            peer_closed_ = true;
        } else {
            // EAGAIN and EINTR leave the connection open for a later call; other errors, such as a
            // reset, count as closed so that waiting loops end.
            if (errno != EAGAIN && errno != EINTR) {
                peer_closed_ = true;
            }
            break;
        }
    }
    return peer_closed_;
}

void RawHttpClient::close(bool reset) {
    if (fd_ < 0) {
        return;
    }
    if (reset) {
        // Lingering for zero seconds makes close drop unsent data and send a reset instead of the
        // normal end of stream.
        linger option{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    }
    ::close(fd_);
    // Makes a second close, such as the destructor's after an explicit one, do nothing instead of
    // closing a descriptor number that has been reused.
    fd_ = -1;
}

bool pump_until_closed(RawHttpClient& client, const std::function<void()>& pump, int limit) {
    for (int i = 0; i < limit; ++i) {
        if (client.read_available()) {
            return true;
        }
        pump();
    }
    // Picks up what the last pump produced: limit 2 gives read, pump, read, pump, read.
    return client.read_available();
}

std::string http_exchange(std::uint16_t port, std::string_view request, const std::function<void()>& pump) {
    RawHttpClient client(port);
    client.send(request);
    if (!pump_until_closed(client, pump)) {
        return {};
    }
    return client.received();
}

std::string HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The comparison is case-sensitive and the first match wins.
        if (key == name) {
            return value;
        }
    }
    return {};
}

std::optional<HttpReply> parse_http_reply(const std::string& bytes) {
    const auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return std::nullopt;
    }
    HttpReply reply;
    const auto first_end = bytes.find("\r\n");
    reply.status_line = bytes.substr(0, first_end);
    // The code sits behind the 9 characters of "HTTP/1.1 ", so 12 are needed: "HTTP/1.1 404 Not
    // Found" gives 404.
    if (reply.status_line.size() >= 12) {
        reply.status = std::atoi(reply.status_line.substr(9, 3).c_str());
    }
    std::size_t pos = first_end + 2;
    // The last header line ends at head_end, so end + 2 passes it and the loop stops; without
    // headers first_end equals head_end and it does not run.
    while (pos < head_end) {
        const auto end = bytes.find("\r\n", pos);
        const auto line = bytes.substr(pos, end - pos);
        const auto colon = line.find(": ");
        if (colon != std::string::npos) {
            reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        pos = end + 2;
    }
    reply.body = bytes.substr(head_end + 4);
    return reply;
}

std::string http_get_blocking(std::uint16_t port, const std::string& path,
                              std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return {};
    }
    const auto addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return {};
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // A timeout discards a partial reply.
            out.clear();
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout or interruption goes back to the deadline check, so retries do not extend the
        // total wait.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::uint16_t free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, which getsockname reads back. Closing the socket
    // ends the hold on it, so the caller should bind it soon.
    auto addr = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    socklen_t size = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace support
