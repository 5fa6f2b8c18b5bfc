// `tavix_load floor`: what the system calls alone cost a server's thread on this machine.
//
//   tavix_load floor [--clients 20000] [--rate 40000] [--workers 4] [--seconds 10]
//
// A bare loop in place of the server: one dual-stack UDP socket that sends `rate` small datagrams
// a second round-robin to `clients` sockets (in worker processes that block in epoll as the load
// program's clients do, and send each datagram straight back), and reads the answers with
// recvmmsg. Its CPU per datagram out and back is the floor under each server figure: on loopback
// the kernel delivers a datagram inside the sender's call, so most of a server's CPU with idle
// clients is this work. The idle phase sends and receives about 2 datagrams per client a second,
// a new connection 3 each way, a time-ping round trip 1 each way.

#include "floor_phase.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "process_stats.hpp"

namespace {

constexpr int k_addresses_per_worker = 64;
constexpr size_t k_batch = 64;
// The size of a ping's ACK, the most common datagram of an idle server.
constexpr size_t k_datagram_bytes = 32;

double thread_cpu_s() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Holds `count` sockets and sends back whatever reaches them, until the parent goes.
[[noreturn]] void echo_worker(int worker, int count, uint16_t server_port, int ready_fd) {
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> sockets;
    std::vector<uint16_t> ports;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr =
            htonl((127u << 24) | (static_cast<uint32_t>(worker + 1) << 8) | (1 + i % k_addresses_per_worker));
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(server_port);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
            _exit(1);
        }
        socklen_t length = sizeof(local);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
        sockets.push_back(fd);
        ports.push_back(local.sin_port);
    }
    // The parent learns each socket's address (its worker and index tell the rest).
    const ssize_t size = static_cast<ssize_t>(ports.size() * sizeof(uint16_t));
    if (::write(ready_fd, ports.data(), static_cast<size_t>(size)) != size) {
        _exit(1);
    }
    ::close(ready_fd);
    epoll_event events[512];
    uint8_t buffer[1500];
    for (;;) {
        const int n = ::epoll_wait(epoll_fd, events, 512, 2);
        for (int i = 0; i < n; ++i) {
            for (;;) {
                const ssize_t got = ::recv(events[i].data.fd, buffer, sizeof(buffer), 0);
                if (got < 0) {
                    break;
                }
                ::send(events[i].data.fd, buffer, static_cast<size_t>(got), 0);
            }
        }
        if (::getppid() == 1) {
            _exit(0);
        }
    }
}

}  // namespace

int run_floor_phase(int argc, char** argv) {
    int clients = 20000;
    int rate = 40000;
    int workers = 4;
    int seconds = 10;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "0";
        if (arg == "--clients") {
            clients = std::max(1, std::atoi(value));
        } else if (arg == "--rate") {
            rate = std::max(1, std::atoi(value));
        } else if (arg == "--workers") {
            workers = std::clamp(std::atoi(value), 1, 16);
        } else if (arg == "--seconds") {
            seconds = std::max(1, std::atoi(value));
        } else {
            continue;
        }
        ++i;
    }
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    const uint16_t port = load::free_udp_port();
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        std::fprintf(stderr, "cannot bind port %u\n", port);
        return 1;
    }
    // The clients' addresses, in the mapped form the server's dual-stack socket sends to.
    std::vector<sockaddr_in6> targets;
    std::vector<pid_t> children;
    for (int w = 0; w < workers; ++w) {
        const int count = clients / workers + (w < clients % workers ? 1 : 0);
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) {
            return 1;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe_fds[0]);
            echo_worker(w, count, port, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        children.push_back(pid);
        std::vector<uint16_t> ports(static_cast<size_t>(count));
        size_t have = 0;
        auto* bytes = reinterpret_cast<char*>(ports.data());
        while (have < ports.size() * sizeof(uint16_t)) {
            const ssize_t got = ::read(pipe_fds[0], bytes + have, ports.size() * sizeof(uint16_t) - have);
            if (got <= 0) {
                std::fprintf(stderr, "worker %d failed to open its sockets\n", w);
                return 1;
            }
            have += static_cast<size_t>(got);
        }
        ::close(pipe_fds[0]);
        for (int i = 0; i < count; ++i) {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = ports[static_cast<size_t>(i)];
            to.sin6_addr.s6_addr[10] = 0xFF;
            to.sin6_addr.s6_addr[11] = 0xFF;
            const uint32_t address =
                htonl((127u << 24) | (static_cast<uint32_t>(w + 1) << 8) | (1 + i % k_addresses_per_worker));
            std::memcpy(&to.sin6_addr.s6_addr[12], &address, 4);
            targets.push_back(to);
        }
    }
    std::printf("bare loop on port %u: %d client sockets in %d workers, %d datagrams/s out\n", port, clients,
                workers, rate);

    uint8_t payload[k_datagram_bytes] = {};
    std::vector<uint8_t> in_buffers(32 * 1500);
    mmsghdr out[k_batch];
    iovec out_iov[k_batch];
    mmsghdr in[32];
    iovec in_iov[32];
    sockaddr_in6 from[32];
    size_t next_target = 0;
    long sent = 0;
    long received = 0;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto measure_from = start + std::chrono::seconds(1);
    const auto end = measure_from + std::chrono::seconds(seconds);
    double cpu_at_start = 0;
    long sent_at_start = 0;
    long received_at_start = 0;
    bool measuring = false;
    long due_total = 0;
    for (auto now = clock::now(); now < end; now = clock::now()) {
        if (!measuring && now >= measure_from) {
            measuring = true;
            cpu_at_start = thread_cpu_s();
            sent_at_start = sent;
            received_at_start = received;
        }
        // What is due by now at the rate, in batches.
        const long elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
        const long due = elapsed_us * rate / 1'000'000 - due_total;
        for (long left = due; left > 0;) {
            const size_t n = std::min<size_t>(k_batch, static_cast<size_t>(left));
            for (size_t i = 0; i < n; ++i) {
                out_iov[i] = iovec{payload, sizeof(payload)};
                out[i] = mmsghdr{};
                out[i].msg_hdr.msg_name = &targets[next_target];
                out[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
                out[i].msg_hdr.msg_iov = &out_iov[i];
                out[i].msg_hdr.msg_iovlen = 1;
                next_target = (next_target + 1) % targets.size();
            }
            const int done = ::sendmmsg(fd, out, static_cast<unsigned>(n), 0);
            sent += std::max(done, 0);
            left -= static_cast<long>(n);
        }
        due_total += due;
        // Once a millisecond, whatever came back meanwhile: the largest batches a loop this
        // prompt gets, so the cheapest the calls can be.
        std::this_thread::sleep_until(now + std::chrono::milliseconds(1));
        {
            for (;;) {
                for (size_t i = 0; i < 32; ++i) {
                    in_iov[i] = iovec{in_buffers.data() + i * 1500, 1500};
                    in[i] = mmsghdr{};
                    in[i].msg_hdr.msg_name = &from[i];
                    in[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
                    in[i].msg_hdr.msg_iov = &in_iov[i];
                    in[i].msg_hdr.msg_iovlen = 1;
                }
                const int got = ::recvmmsg(fd, in, 32, 0, nullptr);
                if (got <= 0) {
                    break;
                }
                received += got;
            }
        }
    }
    const double cpu = thread_cpu_s() - cpu_at_start;
    const long out_count = sent - sent_at_start;
    const long in_count = received - received_at_start;
    std::printf(
        "  %ld datagrams out and %ld back in %d s: %.1f%% of one core, %.2f us per datagram out and back\n",
        out_count, in_count, seconds, 100.0 * cpu / seconds,
        out_count > 0 ? 1e6 * cpu / static_cast<double>(out_count) : 0.0);
    std::fflush(stdout);
    for (pid_t pid : children) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    return 0;
}
