/*
 * Builds socket addresses from text, raw sockaddr bytes or four IPv4 bytes, then converts, prints,
 * hashes and compares them. An IPv4 address and its IPv4-mapped IPv6 form stand for the same
 * remote: reduce brings both to one address and port, and the hashes and comparisons rely on it.
 * Endpoints that do not reduce are handled by their stored bytes. Equality and the hashes must
 * change together, since equal endpoints have to hash alike.
 */
#include "transport/rudp_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace tavix::rudp {

namespace {

// An endpoint reduced to what IPv4 and IPv4-mapped forms have in common; both values are kept in
// network order, exactly as stored.
struct ReducedIpv4 {
    uint32_t address;
    uint16_t port;
};

const sockaddr_in& as_in(const RudpEndpoint& e) {
    return reinterpret_cast<const sockaddr_in&>(e.storage);
}
const sockaddr_in6& as_in6(const RudpEndpoint& e) {
    return reinterpret_cast<const sockaddr_in6&>(e.storage);
}

bool is_mapped(const in6_addr& a) {
    static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a.s6_addr, prefix, sizeof(prefix)) == 0;
}

// The length is checked before any field is read, so a truncated address yields nullopt and is
// treated as plain bytes.
std::optional<ReducedIpv4> reduce(const RudpEndpoint& e) {
    if (e.family() == AF_INET && e.length >= static_cast<int32_t>(sizeof(sockaddr_in))) {
        return ReducedIpv4{as_in(e).sin_addr.s_addr, as_in(e).sin_port};
    }
    if (e.family() == AF_INET6 && e.length >= static_cast<int32_t>(sizeof(sockaddr_in6)) &&
        is_mapped(as_in6(e).sin6_addr)) {
        ReducedIpv4 r{};
        // The last 4 of the 16 address bytes are the IPv4 address; copying them keeps network
        // order, matching s_addr in the branch above.
        std::memcpy(&r.address, as_in6(e).sin6_addr.s6_addr + 12, 4);
        r.port = as_in6(e).sin6_port;
        return r;
    }
    return std::nullopt;
}

// Bounds reads of the storage whatever length holds: a negative one counts as 0, an oversized one
// as the full storage.
size_t meaningful_length(const RudpEndpoint& e) {
    return static_cast<size_t>(std::clamp<int32_t>(e.length, 0, sizeof(sockaddr_storage)));
}

constexpr uint64_t fnv_offset_basis = 14695981039346656037ull;
constexpr uint64_t fnv_prime = 1099511628211ull;

uint64_t fnv1a(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t h = fnv_offset_basis;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= fnv_prime;
    }
    // Mixing in the length departs from plain FNV-1a, so these values do not match other
    // implementations of it.
    return h ^ static_cast<uint64_t>(n);
}

}  // namespace

// Accepts address literals only, with no name lookup, trying IPv4 before IPv6. Text that is
// neither gives a default endpoint.
RudpEndpoint RudpEndpoint::parse(std::string_view text, uint16_t port) {
    RudpEndpoint e;
    // inet_pton needs a terminated string; anything longer than an IPv6 literal cannot be one.
    char buf[INET6_ADDRSTRLEN + 1] = {};
    if (text.empty() || text.size() >= sizeof(buf)) {
        return e;
    }
    std::memcpy(buf, text.data(), text.size());
    auto& in = reinterpret_cast<sockaddr_in&>(e.storage);
    if (inet_pton(AF_INET, buf, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        e.length = sizeof(sockaddr_in);
        return e;
    }
    // The IPv6 attempt starts from zeroed storage, because equality and hashing read the raw bytes
    // and would see leftovers.
    e.storage = {};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(e.storage);
    if (inet_pton(AF_INET6, buf, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        e.length = sizeof(sockaddr_in6);
        return e;
    }
    return RudpEndpoint{};
}

// Keeps the bytes and length as given without checking the family. Null or more than the storage
// can hold gives a default endpoint.
RudpEndpoint RudpEndpoint::from_sockaddr(const sockaddr* address, size_t address_length) {
    RudpEndpoint e;
    if (address == nullptr || address_length > sizeof(e.storage)) {
        return e;
    }
    std::memcpy(&e.storage, address, address_length);
    e.length = static_cast<int32_t>(address_length);
    return e;
}

// `address` points to 4 bytes in network order, while `port` is in host order.
RudpEndpoint RudpEndpoint::from_ipv4(const uint8_t* address, uint16_t port, bool mapped) {
    RudpEndpoint e;
    if (mapped) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(e.storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        // Bytes 10 and 11 are the marker is_mapped looks for; the IPv4 address follows at byte 12.
        in6.sin6_addr.s6_addr[10] = 0xFF;
        in6.sin6_addr.s6_addr[11] = 0xFF;
        std::memcpy(in6.sin6_addr.s6_addr + 12, address, 4);
        e.length = sizeof(sockaddr_in6);
    } else {
        auto& in = reinterpret_cast<sockaddr_in&>(e.storage);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, address, 4);
        e.length = sizeof(sockaddr_in);
    }
    return e;
}

RudpEndpoint RudpEndpoint::to_ipv4_mapped() const {
    if (family() != AF_INET || !is_ipv4_like()) {
        return *this;
    }
    return from_ipv4(reinterpret_cast<const uint8_t*>(&as_in(*this).sin_addr), port(), true);
}

// Only address and port carry over; the other IPv6 fields are dropped. Anything but a mapped
// address comes back unchanged.
RudpEndpoint RudpEndpoint::to_plain_ipv4() const {
    if (family() != AF_INET6 || !is_ipv4_like()) {
        return *this;
    }
    return from_ipv4(as_in6(*this).sin6_addr.s6_addr + 12, port(), false);
}

bool RudpEndpoint::is_ipv4_like() const {
    return reduce(*this).has_value();
}

std::string RudpEndpoint::address() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET6) {
        if (inet_ntop(AF_INET6, &as_in6(*this).sin6_addr, buf, sizeof(buf)) == nullptr) {
            return {};
        }
        std::string_view text(buf);
        // Removes the mapped prefix, so a mapped address prints like the plain IPv4 one.
        if (text.starts_with("::ffff:")) {
            text.remove_prefix(7);
        }
        return std::string(text);
    }
    if (family() == AF_INET) {
        if (inet_ntop(AF_INET, &as_in(*this).sin_addr, buf, sizeof(buf)) == nullptr) {
            return {};
        }
        return buf;
    }
    return {};
}

uint16_t RudpEndpoint::port() const {
    if (family() == AF_INET) {
        return ntohs(as_in(*this).sin_port);
    }
    if (family() == AF_INET6) {
        return ntohs(as_in6(*this).sin6_port);
    }
    return 0;
}

std::string RudpEndpoint::to_string() const {
    if (family() != AF_INET && family() != AF_INET6) {
        return "<endpoint>";
    }
    std::string text = address();
    // Brackets keep the address's own colons apart from the port's. A mapped address has lost its
    // colons in address() and prints without them.
    if (family() == AF_INET6 && text.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", text, port());
    }
    return fmt::format("{}:{}", text, port());
}

uint64_t RudpEndpoint::hash() const {
    if (auto r = reduce(*this)) {
        // Both forms are rebuilt as one sockaddr_in with zeroed padding, so they hash the same
        // bytes.
        sockaddr_in canonical{};
        canonical.sin_family = AF_INET;
        canonical.sin_port = r->port;
        canonical.sin_addr.s_addr = r->address;
        return fnv1a(&canonical, sizeof(canonical));
    }
    return fnv1a(&storage, meaningful_length(*this));
}

namespace {

// Each step can be undone, so different inputs never give the same output.
uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

}  // namespace

uint64_t RudpEndpoint::keyed_hash(uint64_t key) const {
    if (auto r = reduce(*this)) {
        // The 32-bit address sits above the 16-bit port without overlap, so under one key two
        // different IPv4 remotes never collide.
        return mix64((uint64_t{r->address} << 16 | r->port) ^ key);
    }
    // Anything else: its meaningful bytes, eight at a time.
    uint8_t bytes[sizeof(sockaddr_storage)] = {};
    const size_t n = meaningful_length(*this);
    std::memcpy(bytes, &storage, n);
    uint64_t h = key ^ n;
    // The buffer is zero-filled and its size is a multiple of 8, so the last read stays inside it.
    // For n = 28 the words start at 0, 8, 16 and 24, the last one holding 4 real bytes and 4
    // zeros.
    for (size_t i = 0; i < n; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        // Adding i makes the result depend on a word's position as well as its value.
        h = mix64(h ^ word) + i;
    }
    return h;
}

bool operator==(const RudpEndpoint& a, const RudpEndpoint& b) {
    // Same form on both sides: the stored bytes decide. Only differing forms, such as plain
    // against mapped IPv4, need reducing.
    if (a.length == b.length && a.family() == b.family()) {
        return std::memcmp(&a.storage, &b.storage, meaningful_length(a)) == 0;
    }
    auto ra = reduce(a);
    auto rb = reduce(b);
    return ra && rb && ra->address == rb->address && ra->port == rb->port;
}

// Puts IPv4-like endpoints first, by address and then port, and the rest by length and then bytes.
// The reduced values are compared as stored in network order, so this serves as a container order,
// not a numeric one: on a little-endian machine port 256 reads as 1 and sorts before port 1, which
// reads as 256.
bool operator<(const RudpEndpoint& a, const RudpEndpoint& b) {
    auto ra = reduce(a);
    auto rb = reduce(b);
    if (ra && rb) {
        if (ra->address != rb->address) {
            return ra->address < rb->address;
        }
        return ra->port < rb->port;
    }
    if (ra || rb) {
        return ra.has_value();
    }
    if (a.length != b.length) {
        return a.length < b.length;
    }
    return std::memcmp(&a.storage, &b.storage, meaningful_length(a)) < 0;
}

}  // namespace tavix::rudp
