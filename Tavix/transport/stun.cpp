/*
 * Builds STUN Binding requests and reads the answers to them, keeping no state of its own. A
 * caller draws a random transaction id, sends the request made with it and hands the same id to
 * the parser, which needs it both to match the answer and to unmask an IPv6 address. The parser
 * checks the header first, then walks the attributes until one yields a usable address.
 */
#include "transport/stun.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <random>

#include "transport/byte_order.hpp"

namespace tavix::rudp {

namespace {

constexpr std::array<uint8_t, 4> cookie_bytes = {0x21, 0x12, 0xA4, 0x42};

// One MAPPED-ADDRESS or XOR-MAPPED-ADDRESS value; the empty endpoint when it is unusable.
RudpEndpoint read_address(std::span<const uint8_t> value, bool xored, const StunTransactionId& id,
                          bool ipv6_socket) {
    if (value.size() < 4 || value[0] != 0) {
        return {};
    }
    uint16_t port = load_u16_be(value.data() + 2);
    if (xored) {
        // The mask is the upper half of the cookie: 0x3042 on the wire gives 0x3042 ^ 0x2112 =
        // 0x1150, port 4432.
        port ^= static_cast<uint16_t>(stun_magic_cookie >> 16);
    }
    RudpEndpoint e;
    if (value[1] == 2 && value.size() >= 20) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(e.storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        for (size_t i = 0; i < 16; ++i) {
            // Address bytes 0 to 3 take the cookie and bytes 4 to 15 take id[0] to id[11].
            const uint8_t mask = !xored ? 0 : i < 4 ? cookie_bytes[i] : id[i - 4];
            in6.sin6_addr.s6_addr[i] = value[4 + i] ^ mask;
        }
        e.length = sizeof(sockaddr_in6);
        return e;
    }
    if (value[1] == 1 && value.size() >= 8) {
        uint8_t address[4];
        for (size_t i = 0; i < 4; ++i) {
            address[i] = value[4 + i] ^ (xored ? cookie_bytes[i] : 0);
        }
        return RudpEndpoint::from_ipv4(address, port, ipv6_socket);
    }
    return {};
}

}  // namespace

StunTransactionId random_stun_transaction_id() {
    std::random_device source;
    StunTransactionId id{};
    for (auto& b : id) {
        b = static_cast<uint8_t>(source() & 0xFFu);
    }
    return id;
}

std::array<uint8_t, stun_header_size> make_stun_binding_request(const StunTransactionId& transaction_id) {
    // The zero fill also supplies the message length, which no later line writes.
    std::array<uint8_t, stun_header_size> out{};
    out[0] = 0x00;
    out[1] = 0x01;  // Binding Request; message length 0 in bytes 2-3
    std::memcpy(out.data() + 4, cookie_bytes.data(), 4);
    std::memcpy(out.data() + 8, transaction_id.data(), transaction_id.size());
    return out;
}

StunResponse parse_stun_binding_response(std::span<const uint8_t> datagram,
                                         const StunTransactionId& transaction_id, bool ipv6_socket) {
    StunResponse result;
    const size_t n = datagram.size();
    if (n < stun_header_size) {
        return result;
    }
    const uint8_t* p = datagram.data();
    const size_t message_size = stun_header_size + load_u16_be(p + 2);
    if (load_u32_be(p + 4) != stun_magic_cookie || message_size > n ||
        std::memcmp(p + 8, transaction_id.data(), transaction_id.size()) != 0) {
        return result;
    }
    // Set before the type is checked, so that an error response also ends the caller's wait.
    result.answers_request = true;
    if (load_u16_be(p) != stun_binding_success || message_size <= 23) {
        return result;
    }
    size_t pos = stun_header_size;
    // Each advance is checked against the bytes left, so pos cannot pass message_size and the
    // unsigned subtraction cannot wrap.
    while (message_size - pos >= 4) {
        const uint16_t type = load_u16_be(p + pos);
        const size_t length = load_u16_be(p + pos + 2);
        if (length > message_size - pos - 4) {
            break;
        }
        const std::span<const uint8_t> value(p + pos + 4, length);
        if (type == stun_attr_xor_mapped_address || type == stun_attr_mapped_address) {
            result.endpoint =
                read_address(value, type == stun_attr_xor_mapped_address, transaction_id, ipv6_socket);
            if (!result.endpoint.empty()) {
                return result;
            }
        }
        // Lengths 5 and 8 both advance by 4 + 8 bytes. A last attribute without its padding has
        // already been read by now; only the walk ends there.
        const size_t padded = (length + 3) & ~size_t{3};
        if (padded > message_size - pos - 4) {
            break;
        }
        pos += 4 + padded;
    }
    result.endpoint = RudpEndpoint{};
    return result;
}

}  // namespace tavix::rudp
