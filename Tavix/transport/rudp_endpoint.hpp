#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tavix::rudp {

// A UDP socket address (IPv4 or IPv6 with port) as the socket interface takes and returns it.
//
// The server listens on a dual-stack IPv6 socket, so IPv4 clients arrive as IPv4-mapped addresses
// (::ffff:a.b.c.d) while addresses from name resolution or STUN may be plain IPv4. Equality, order
// and hash therefore treat an IPv4 address and its mapped form as the same endpoint.
struct RudpEndpoint {
    sockaddr_storage storage{};
    // Meaningful bytes of `storage`: 16 (IPv4), 28 (IPv6) or 0 for the empty endpoint.
    int32_t length = 0;

    // An IPv4 literal, else an IPv6 literal; anything else (host names included) gives the empty
    // endpoint. Never resolves names.
    static RudpEndpoint parse(std::string_view text, uint16_t port);
    // Copies a socket address returned by the platform; a length outside 0..sizeof(storage) gives
    // the empty endpoint.
    static RudpEndpoint from_sockaddr(const sockaddr* address, size_t address_length);

    // An IPv4 address (4 bytes in network order) with a port in host order, plain or in
    // IPv4-mapped IPv6 form.
    static RudpEndpoint from_ipv4(const uint8_t* address, uint16_t port, bool mapped);

    // The same IPv4-like endpoint in the other form; any other endpoint unchanged.
    RudpEndpoint to_ipv4_mapped() const;
    RudpEndpoint to_plain_ipv4() const;

    int family() const { return storage.ss_family; }
    bool empty() const { return length <= 0; }
    const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage); }

    // IPv4, or IPv6 holding an IPv4-mapped address.
    bool is_ipv4_like() const;

    std::string address() const;
    uint16_t port() const;
    std::string to_string() const;
    uint64_t hash() const;
    // The same equality classes under a hash mixed with `key`: a table keyed by endpoints that
    // remote senders choose uses a random key, so that they cannot aim at one bucket.
    uint64_t keyed_hash(uint64_t key) const;

    friend bool operator==(const RudpEndpoint& a, const RudpEndpoint& b);
    friend bool operator<(const RudpEndpoint& a, const RudpEndpoint& b);
};

}  // namespace tavix::rudp

template <>
struct std::hash<tavix::rudp::RudpEndpoint> {
    size_t operator()(const tavix::rudp::RudpEndpoint& endpoint) const noexcept {
        return static_cast<size_t>(endpoint.hash());
    }
};
