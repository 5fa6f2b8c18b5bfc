#pragma once

// Minimal STUN client messages (Binding, RFC 5389), enough to learn the public address of a port.
//
// Binding Request (20 bytes): 0-1 type 0x0001 | 2-3 length 0 | 4-7 magic cookie 0x2112A442
//                             | 8-19 transaction id
// Success response: type 0x0101, then attributes (2-byte type, 2-byte length, value padded to 4).
// XOR-MAPPED-ADDRESS (0x0020) and MAPPED-ADDRESS (0x0001) values: 0 reserved | 1 family
// (1 IPv4, 2 IPv6) | 2-3 port | address; the XOR form XORs the port with 0x2112 and the address
// with the cookie (IPv4) or the cookie followed by the transaction id (IPv6).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/rudp_endpoint.hpp"

namespace tavix::rudp {

inline constexpr uint32_t stun_magic_cookie = 0x2112A442u;
inline constexpr size_t stun_header_size = 20;
inline constexpr uint16_t stun_binding_request = 0x0001;
inline constexpr uint16_t stun_binding_success = 0x0101;
inline constexpr uint16_t stun_attr_mapped_address = 0x0001;
inline constexpr uint16_t stun_attr_xor_mapped_address = 0x0020;

// Sent to the STUN server now and then so that the NAT keeps the port's mapping open.
inline constexpr std::array<uint8_t, 1> stun_keep_alive_datagram = {0x00};

using StunTransactionId = std::array<uint8_t, 12>;

// Each byte is the low byte of a separate draw from the system random source.
StunTransactionId random_stun_transaction_id();

std::array<uint8_t, stun_header_size> make_stun_binding_request(const StunTransactionId& transaction_id);

struct StunResponse {
    // The datagram answers the request of this transaction id (whatever it says).
    bool answers_request = false;
    // The mapped address; empty when the answer is an error or carries no usable address.
    RudpEndpoint endpoint;
};

// Reads a datagram as the answer to the request of `transaction_id`. An IPv4 address read for an
// IPv6 socket (`ipv6_socket`) is given in IPv4-mapped form, so it can be sent to from that socket.
StunResponse parse_stun_binding_response(std::span<const uint8_t> datagram,
                                         const StunTransactionId& transaction_id, bool ipv6_socket);

}  // namespace tavix::rudp
