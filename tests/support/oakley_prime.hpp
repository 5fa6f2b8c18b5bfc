#pragma once

#include <vector>

#include "support/hex_bytes.hpp"

namespace tavix::test {

// The 768-bit Oakley group 1 prime, written out from its published form: tests that feed it (or
// values next to it) as a peer public value check the key exchange uses exactly this group.
inline const std::vector<unsigned char> oakley1_prime = from_hex(
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1"
    "29024E08 8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD"
    "EF9519B3 CD3A431B 302B0A6D F25F1437 4FE1356D 6D51C245"
    "E485B576 625E7EC6 F44C42E9 A63A3620 FFFFFFFF FFFFFFFF");

// `value` less a small amount. The prime ends in 0xFF, so no borrow is needed for the amounts used.
inline std::vector<unsigned char> minus_small(std::vector<unsigned char> value, unsigned char amount) {
    value.back() = static_cast<unsigned char>(value.back() - amount);
    return value;
}

}  // namespace tavix::test
