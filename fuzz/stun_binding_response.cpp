// Datagrams from the STUN server's address, read as the answer to our Binding request. Only a
// spoofable source address guards this parser. What must hold: the answer is recognised exactly
// when the header carries the cookie, our transaction id and a length within the datagram;
// nothing after that length changes the result; a mapped address comes only from a success
// response, is usable from an IPv6 socket when it was asked for one, and written back as an attribute reads
// the same.
//
// Input: [options, 1 byte: bit 0 IPv6 socket, bit 1 take the header as it is][datagram]. Unless
// bit 1 is set the cookie and transaction id are written into the header, so most inputs get past
// it and into the attributes.
#include <netinet/in.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "support/canonical.hpp"
#include "transport/byte_order.hpp"
#include "transport/stun.hpp"

namespace {

using namespace tavix::rudp;
using fuzz_support::require;

constexpr StunTransactionId transaction_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

bool same(const StunResponse& a, const StunResponse& b) {
    return a.answers_request == b.answers_request && a.endpoint.empty() == b.endpoint.empty() &&
           (a.endpoint.empty() || a.endpoint == b.endpoint);
}

// A success response holding one XOR-MAPPED-ADDRESS for the endpoint.
std::vector<uint8_t> response_for(const RudpEndpoint& endpoint) {
    std::vector<uint8_t> out(stun_header_size);
    out[0] = 0x01;
    out[1] = 0x01;
    const auto request = make_stun_binding_request(transaction_id);
    std::memcpy(out.data() + 4, request.data() + 4, 16);
    const uint16_t port = endpoint.port() ^ static_cast<uint16_t>(stun_magic_cookie >> 16);
    std::vector<uint8_t> address;
    if (endpoint.family() == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(endpoint.storage);
        for (size_t i = 0; i < 16; ++i) {
            address.push_back(in6.sin6_addr.s6_addr[i] ^ out[4 + i]);
        }
    } else {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(endpoint.storage);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&in4.sin_addr.s_addr);
        for (size_t i = 0; i < 4; ++i) {
            address.push_back(bytes[i] ^ out[4 + i]);
        }
    }
    const size_t value_size = 4 + address.size();
    const uint8_t attribute[] = {0x00,
                                 0x20,
                                 0x00,
                                 static_cast<uint8_t>(value_size),
                                 0x00,
                                 static_cast<uint8_t>(address.size() == 4 ? 1 : 2),
                                 static_cast<uint8_t>(port >> 8),
                                 static_cast<uint8_t>(port)};
    out.insert(out.end(), std::begin(attribute), std::end(attribute));
    out.insert(out.end(), address.begin(), address.end());
    out[3] = static_cast<uint8_t>(out.size() - stun_header_size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool ipv6_socket = (data[0] & 1) != 0;
    std::vector<uint8_t> datagram(data + 1, data + size);
    if ((data[0] & 2) == 0 && datagram.size() >= stun_header_size) {
        const auto request = make_stun_binding_request(transaction_id);
        std::memcpy(datagram.data() + 4, request.data() + 4, 16);
    }
    const StunResponse result = parse_stun_binding_response(datagram, transaction_id, ipv6_socket);

    const size_t n = datagram.size();
    const uint8_t* p = datagram.data();
    const bool answers = n >= stun_header_size && load_u32_be(p + 4) == stun_magic_cookie &&
                         std::memcmp(p + 8, transaction_id.data(), 12) == 0 &&
                         stun_header_size + load_u16_be(p + 2) <= n;
    require(result.answers_request == answers, "answers_request");
    if (!answers) {
        require(result.endpoint.empty(), "address from a datagram that is no answer");
        return 0;
    }
    // Bytes past the message length are not part of the message.
    const size_t message_size = stun_header_size + load_u16_be(p + 2);
    const std::vector<uint8_t> exact(datagram.begin(), datagram.begin() + message_size);
    require(same(parse_stun_binding_response(exact, transaction_id, ipv6_socket), result),
            "result depends on bytes past the message length");
    if (result.endpoint.empty()) {
        return 0;
    }
    require(load_u16_be(p) == stun_binding_success, "address from a response that is no success");
    require(!ipv6_socket || result.endpoint.family() == AF_INET6, "IPv6 socket given an IPv4 address");
    require(
        same(parse_stun_binding_response(response_for(result.endpoint), transaction_id, ipv6_socket), result),
        "address does not read back the same");
    return 0;
}
