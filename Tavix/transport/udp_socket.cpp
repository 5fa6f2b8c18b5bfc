/*
 * Owns or borrows one UDP socket and moves datagrams through it, singly, gathered from pieces or
 * in batches. Binding and connecting both replace the current socket with a fresh one, and the
 * cached family, blocking mode and connected flag are reset with it. Sends use the cached family
 * to convert addresses and the connected flag to decide whether a destination may be left out. The
 * STUN calls share a pending flag and a transaction id, so a request has to be sent before a
 * received datagram can be recognised as its answer. Name lookup stands apart and touches no
 * socket.
 */
#include "transport/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace tavix::rudp {

namespace {

// The address in the family of the socket that sends to it: a dual-stack IPv6 socket cannot send
// to a plain IPv4 address, and an IPv4 socket cannot send to an IPv4-mapped one.
RudpEndpoint for_socket_family(const RudpEndpoint& e, int socket_family) {
    // With any other family, such as the 0 left when the constructor's getsockname fails, the
    // address is passed on unchanged.
    return socket_family == AF_INET6 ? e.to_ipv4_mapped() : socket_family == AF_INET ? e.to_plain_ipv4() : e;
}

// EINTR means a signal arrived before anything was sent, so repeating the call cannot send the
// datagram twice.
ssize_t send_retrying(int fd, const msghdr& msg) {
    ssize_t sent;
    do {
        sent = ::sendmsg(fd, &msg, 0);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

}  // namespace

// The destructor leaves such a handle open. The blocking mode stays unknown (-1), so the first
// set_non_blocking call really asks the system.
UdpSocket::UdpSocket(Handle existing) : handle_(existing), owning_(false), connected_(true) {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        family_ = local.ss_family;
    }
}

UdpSocket::~UdpSocket() {
    if (owning_) {
        close();
    }
}

// Forgets everything tied to the old descriptor. A kept blocking mode of 1 would make
// set_non_blocking return early on the next socket, which starts out blocking, and a kept pending
// flag would wait for an answer to a request sent from the old port.
void UdpSocket::close() {
    if (handle_ != invalid_handle) {
        ::close(handle_);
        handle_ = invalid_handle;
    }
    blocking_mode_ = -1;
    family_ = 0;
    connected_ = false;
    stun_pending_ = false;
}

// Replaces the current socket and takes ownership of the new one. The family is stored only on
// success, so after a failure it stays 0, as close left it.
bool UdpSocket::open(int family) {
    close();
    owning_ = true;
    // Close-on-exec from the start: child processes inherit only the handles they are given.
    handle_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (handle_ == invalid_handle) {
        return false;
    }
    family_ = family;
    return true;
}

void UdpSocket::log(std::string_view text) const {
    if (on_log) {
        // The copy keeps the callable alive even if it replaces or clears on_log while it runs.
        auto callback = on_log;
        callback(text);
    }
}

// A refused or reduced size is only logged: the socket still works with a smaller buffer, so bind
// carries on.
void UdpSocket::set_buffer(int option, const char* name) {
    int requested = buffer_size_bytes;
    if (::setsockopt(handle_, SOL_SOCKET, option, &requested, sizeof(requested)) != 0) {
        log(fmt::format("Could not set the UDP {} buffer to {} bytes: {}", name, requested,
                        std::strerror(errno)));
        return;
    }
    int granted = 0;
    socklen_t length = sizeof(granted);
    // Linux reports twice the size it books; anything below the request means the kernel's
    // limit (net.core.rmem_max / wmem_max) cut it.
    if (::getsockopt(handle_, SOL_SOCKET, option, &granted, &length) == 0 && granted < requested) {
        log(fmt::format("UDP {} buffer capped by the kernel at {} bytes ({} requested)", name, granted,
                        requested));
    }
}

bool UdpSocket::set_non_blocking(bool non_blocking) {
    if (handle_ == invalid_handle) {
        return false;
    }
    // Asked again for every peer a server accepts: what this socket set itself is not set again.
    const int8_t mode = non_blocking ? 1 : 0;
    if (blocking_mode_ == mode) {
        return true;
    }
    const int flags = ::fcntl(handle_, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    // F_SETFL replaces the whole set of status flags, so the ones just read are carried over and
    // only O_NONBLOCK changes.
    const int wanted = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(handle_, F_SETFL, wanted) != 0) {
        return false;
    }
    // Remembered only after both calls succeeded, so a failed attempt is tried again next time.
    blocking_mode_ = mode;
    return true;
}

// Leaves the socket unconnected and blocking: send refuses to work on it, send_to needs an
// address, and set_non_blocking has to be called after this, not before.
bool UdpSocket::bind(uint16_t port, bool dual_stack) {
    if (!open(dual_stack ? AF_INET6 : AF_INET)) {
        return false;
    }
    // No SO_REUSEADDR: on Linux it would let a second server share this port silently.
    if (dual_stack) {
        // This has to come before the bind call, since Linux does not let the option change on a
        // bound socket.
        int off = 0;
        ::setsockopt(handle_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    set_buffer(SO_RCVBUF, "receive");
    set_buffer(SO_SNDBUF, "send");

    RudpEndpoint wildcard = RudpEndpoint::parse(dual_stack ? "::" : "0.0.0.0", port);
    if (::bind(handle_, wildcard.sockaddr_ptr(), static_cast<socklen_t>(wildcard.length)) != 0) {
        close();
        return false;
    }
    return true;
}

// The old socket is closed before the host is even parsed, so a failure leaves no socket at all.
// For UDP, connecting only fixes the peer address and filters what is received; no packet is sent,
// so success does not show that the peer exists.
bool UdpSocket::connect(std::string_view host, uint16_t port) {
    close();
    const RudpEndpoint remote = RudpEndpoint::parse(host, port);
    if (remote.empty() || !open(remote.family())) {
        return false;
    }
    if (::connect(handle_, remote.sockaddr_ptr(), static_cast<socklen_t>(remote.length)) != 0) {
        close();
        return false;
    }
    connected_ = true;
    return true;
}

// Asks the system each time, because after binding port 0 only the system knows the number. A
// result of 0 covers both a missing socket and a failed query.
uint16_t UdpSocket::local_port() const {
    if (handle_ == invalid_handle) {
        return 0;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return 0;
    }
    return RudpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&local), length).port();
}

bool UdpSocket::send(std::span<const uint8_t> bytes) {
    if (!connected_) {
        return false;
    }
    const std::span<const uint8_t> pieces[] = {bytes};
    return send_buffers(pieces, RudpEndpoint{});
}

// An empty endpoint is refused here because send_buffers would read it as the connected peer and
// send the bytes there.
bool UdpSocket::send_to(std::span<const uint8_t> bytes, const RudpEndpoint& endpoint) {
    if (endpoint.empty()) {
        return false;
    }
    const std::span<const uint8_t> pieces[] = {bytes};
    return send_buffers(pieces, endpoint);
}

// Up to 64 pieces are handed to the kernel where they lie, without copying. True means the kernel
// took the whole datagram, not that it arrived.
bool UdpSocket::send_buffers(std::span<const std::span<const uint8_t>> pieces, const RudpEndpoint& endpoint) {
    if (handle_ == invalid_handle) {
        return false;
    }
    size_t total = 0;
    for (auto piece : pieces) {
        total += piece.size();
    }
    std::array<uint8_t, copy_buffer_size> copy;
    std::array<iovec, max_gathered_pieces> iov;
    size_t iov_count = 0;
    if (pieces.size() <= max_gathered_pieces) {
        for (auto piece : pieces) {
            // iovec has no const form; sendmsg only reads through the pointer.
            iov[iov_count++] = iovec{const_cast<uint8_t*>(piece.data()), piece.size()};
        }
    } else {
        // Beyond the gather limit the pieces are copied into one datagram-sized buffer.
        if (total > copy_buffer_size || (endpoint.empty() && !connected_)) {
            return false;
        }
        size_t pos = 0;
        for (auto piece : pieces) {
            if (!piece.empty()) {
                std::memcpy(copy.data() + pos, piece.data(), piece.size());
                pos += piece.size();
            }
        }
        iov[iov_count++] = iovec{copy.data(), total};
    }
    msghdr msg{};
    // Declared outside the block because msg_name points into it until sendmsg has returned.
    RudpEndpoint target;
    if (!endpoint.empty()) {
        target = for_socket_family(endpoint, family());
        msg.msg_name = &target.storage;
        msg.msg_namelen = static_cast<socklen_t>(target.length);
    }
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov_count;
    const ssize_t sent = send_retrying(handle_, msg);
    // The sign is tested first, since -1 cast to size_t would be a huge number. An empty datagram
    // succeeds with 0 == 0.
    return sent >= 0 && static_cast<size_t>(sent) == total;
}

size_t UdpSocket::send_batch(std::span<const OutgoingDatagram> datagrams) {
    if (handle_ == invalid_handle) {
        return 0;
    }
    constexpr size_t chunk = 64;
    // Filled before use, entry by entry: a batch of one must not pay for clearing 64.
    std::array<mmsghdr, chunk> messages;
    std::array<iovec, chunk> iov;
    // Only for an address of the other family; one of the socket's own is used where it is.
    std::array<sockaddr_storage, chunk> converted;
    size_t done = 0;
    while (done < datagrams.size()) {
        // 150 datagrams go out in chunks of 64, 64 and 22.
        const size_t n = std::min(chunk, datagrams.size() - done);
        for (size_t i = 0; i < n; ++i) {
            const OutgoingDatagram& d = datagrams[done + i];
            iov[i] = iovec{const_cast<uint8_t*>(d.bytes.data()), d.bytes.size()};
            messages[i].msg_len = 0;
            msghdr& msg = messages[i].msg_hdr;
            // The array starts uninitialised, so the header is cleared here; otherwise the kernel
            // would read stray control pointers and lengths.
            msg = msghdr{};
            msg.msg_iov = &iov[i];
            msg.msg_iovlen = 1;
            if (d.to != nullptr && !d.to->empty()) {
                if (d.to->family() == family()) {
                    // The kernel reads the caller's endpoint directly, so it has to stay alive and
                    // unchanged during the call.
                    msg.msg_name = const_cast<sockaddr_storage*>(&d.to->storage);
                    msg.msg_namelen = static_cast<socklen_t>(d.to->length);
                } else {
                    const RudpEndpoint target = for_socket_family(*d.to, family());
                    std::memcpy(&converted[i], &target.storage, sizeof(sockaddr_storage));
                    msg.msg_name = &converted[i];
                    msg.msg_namelen = static_cast<socklen_t>(target.length);
                }
            } else if (!connected_) {
                return done + i;
            }
        }
        int sent;
        do {
            sent = ::sendmmsg(handle_, messages.data(), static_cast<unsigned>(n), 0);
        } while (sent < 0 && errno == EINTR);
        // sendmmsg fails as a whole only when its first message fails, so nothing of this chunk
        // has left and done still counts the earlier ones.
        if (sent <= 0) {
            return done;
        }
        for (int i = 0; i < sent; ++i) {
            if (messages[static_cast<size_t>(i)].msg_len !=
                datagrams[done + static_cast<size_t>(i)].bytes.size()) {
                return done + static_cast<size_t>(i);
            }
        }
        done += static_cast<size_t>(sent);
        if (static_cast<size_t>(sent) < n) {
            // The next one failed: sendmmsg reports that error on the following call, so that call
            // decides it alone.
            const std::span<const uint8_t> pieces[] = {datagrams[done].bytes};
            const OutgoingDatagram& d = datagrams[done];
            // If 10 of 64 were sent, done is now 10 and datagram 10 is tried alone. Should it go
            // through this time, the next chunk starts at 11.
            if (!send_buffers(pieces, d.to != nullptr ? *d.to : RudpEndpoint{})) {
                return done;
            }
            ++done;
        }
    }
    return done;
}

// Fills the pieces in order from one datagram. The sender is cleared first, so a failed read never
// leaves an old address behind. Unlike sending, more than 64 pieces is an error here, with no copy
// to fall back on.
ReceiveResult UdpSocket::receive_buffers(std::span<const std::span<uint8_t>> pieces, RudpEndpoint& from) {
    from = RudpEndpoint{};
    if (handle_ == invalid_handle || pieces.size() > max_gathered_pieces) {
        return {ReceiveStatus::Error, 0};
    }
    std::array<iovec, max_gathered_pieces> iov;
    for (size_t i = 0; i < pieces.size(); ++i) {
        iov[i] = iovec{pieces[i].data(), pieces[i].size()};
    }
    sockaddr_storage sender{};
    msghdr msg{};
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof(sender);
    msg.msg_iov = iov.data();
    msg.msg_iovlen = pieces.size();
    ssize_t received;
    do {
        // MSG_TRUNC makes Linux return the datagram's real length even when it did not fit.
        received = ::recvmsg(handle_, &msg, MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return {ReceiveStatus::NothingWaiting, 0};
        }
        return {ReceiveStatus::Error, 0};
    }
    // The kernel has set msg_namelen to the real size of the address. A truncated datagram reports
    // its sender too.
    from = RudpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&sender), msg.msg_namelen);
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        // Processing the cut-off front of a datagram would misread it; drop it whole.
        return {ReceiveStatus::Truncated, static_cast<size_t>(received)};
    }
    return {ReceiveStatus::Datagram, static_cast<size_t>(received)};
}

// All slots share one block, slot i starting at i * datagram_capacity. The count is capped at 64
// because receive_batch keeps arrays of that size on its stack: asking for 100 slots of 1500 bytes
// gives 64 slots and 96000 bytes. The later vectors take their size from sizes_, which therefore
// has to be declared before them.
ReceiveBatch::ReceiveBatch(size_t datagrams, size_t datagram_capacity)
    : datagram_capacity_(datagram_capacity),
      storage_(std::min(datagrams, max_datagrams) * datagram_capacity),
      sizes_(std::min(datagrams, max_datagrams)),
      truncated_(sizes_.size()),
      from_(sizes_.size()) {}

// Overwrites the batch, so spans taken from it earlier then show new data. The socket should
// already be non-blocking: without a timeout, recvmmsg on a blocking one waits until n datagrams
// have come. A limit of 0 or a batch without slots gives Error even on a working socket.
ReceiveStatus UdpSocket::receive_batch(ReceiveBatch& batch, size_t limit) {
    batch.count_ = 0;
    const size_t n = std::min(limit, batch.capacity());
    if (handle_ == invalid_handle || n == 0) {
        return ReceiveStatus::Error;
    }
    std::array<mmsghdr, ReceiveBatch::max_datagrams> messages{};
    std::array<iovec, ReceiveBatch::max_datagrams> iov;
    std::array<sockaddr_storage, ReceiveBatch::max_datagrams> senders;
    for (size_t i = 0; i < n; ++i) {
        iov[i] = iovec{batch.storage_.data() + i * batch.datagram_capacity_, batch.datagram_capacity_};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int received;
    do {
        // MSG_TRUNC: each length is the datagram's real one, so a cut-off datagram is recognised.
        received = ::recvmmsg(handle_, messages.data(), static_cast<unsigned>(n), MSG_TRUNC, nullptr);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveStatus::NothingWaiting : ReceiveStatus::Error;
    }
    if (received == 0) {
        return ReceiveStatus::NothingWaiting;
    }
    for (size_t i = 0; i < static_cast<size_t>(received); ++i) {
        const msghdr& h = messages[i].msg_hdr;
        const bool cut = (h.msg_flags & MSG_TRUNC) != 0 || messages[i].msg_len > batch.datagram_capacity_;
        batch.truncated_[i] = cut ? 1 : 0;
        // msg_len may exceed the slot: with 1500 bytes for a 1200-byte slot, bytes(i) would run
        // 300 bytes into the next one. An empty datagram also has size 0, so only truncated(i)
        // tells the two apart.
        batch.sizes_[i] = cut ? 0 : messages[i].msg_len;
        batch.from_[i] =
            RudpEndpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&senders[i]), h.msg_namelen);
    }
    // The count includes the cut-off datagrams, so a reader has to check truncated(i) for each
    // entry.
    batch.count_ = static_cast<size_t>(received);
    return ReceiveStatus::Datagram;
}

ReceiveResult UdpSocket::receive_from(uint8_t* buffer, size_t capacity, RudpEndpoint& from) {
    // A null buffer counts as no room, so the kernel never writes through it; a waiting datagram
    // that is not empty then comes back as Truncated.
    const std::span<uint8_t> pieces[] = {std::span<uint8_t>(buffer, buffer == nullptr ? 0 : capacity)};
    return receive_buffers(pieces, from);
}

// Each request gets a new id, so an answer to an earlier one no longer matches. A failed send also
// ends the wait for the earlier request.
bool UdpSocket::send_stun_request(const RudpEndpoint& stun_server) {
    if (handle_ == invalid_handle) {
        return false;
    }
    const StunTransactionId id = random_stun_transaction_id();
    const auto request = make_stun_binding_request(id);
    // On a connected socket stun_server is ignored and the request goes to the connected peer.
    const bool sent = connected_ ? send(request) : send_to(request, stun_server);
    stun_pending_ = sent;
    if (sent) {
        stun_transaction_id_ = id;
    }
    return sent;
}

// A datagram that does not match leaves the request pending, so ordinary traffic can be passed
// through here. An error answer also returns an empty endpoint, but it clears stun_pending(),
// which is how a caller can tell the two apart.
RudpEndpoint UdpSocket::parse_stun_response(std::span<const uint8_t> datagram) {
    if (!stun_pending_) {
        return {};
    }
    StunResponse response = parse_stun_binding_response(datagram, stun_transaction_id_, family() == AF_INET6);
    if (!response.answers_request) {
        return {};
    }
    // A repeated copy of the same answer is ignored from here on.
    stun_pending_ = false;
    return response.endpoint;
}

RudpEndpoint resolve_endpoint(std::string_view host, bool allow_ipv6, uint16_t port) {
    if (host.empty()) {
        return {};
    }
    // A literal skips the lookup, so allow_ipv6 has no say over it.
    if (RudpEndpoint literal = RudpEndpoint::parse(host, port); !literal.empty()) {
        return literal;
    }
    // getaddrinfo needs a terminating zero, which a string_view does not promise.
    const std::string name(host);
    addrinfo hints{};
    hints.ai_family = allow_ipv6 ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* results = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0) {
        return {};
    }
    RudpEndpoint found;
    // The first usable entry wins, in the order the resolver gave them.
    for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            found = RudpEndpoint::from_sockaddr(ai->ai_addr, sizeof(sockaddr_in6));
            // The lookup was made without a service name, so the port has to be filled in here, in
            // network byte order.
            reinterpret_cast<sockaddr_in6&>(found.storage).sin6_port = htons(port);
            break;
        }
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            found = RudpEndpoint::from_sockaddr(ai->ai_addr, sizeof(sockaddr_in));
            reinterpret_cast<sockaddr_in&>(found.storage).sin_port = htons(port);
            break;
        }
    }
    ::freeaddrinfo(results);
    return found;
}

}  // namespace tavix::rudp
