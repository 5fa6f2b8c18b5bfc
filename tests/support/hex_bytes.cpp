/*
 * Converts between hex text and bytes for test vectors, reading two digits per byte with the high
 * one first.
 */
#include "support/hex_bytes.hpp"

#include <stdexcept>

namespace tavix::test {

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    throw std::invalid_argument("bad hex digit in test vector");
}

}  // namespace

std::vector<unsigned char> from_hex(std::string_view hex) {
    std::vector<unsigned char> out;
    // Holds the first digit of a pair, or -1 when none is waiting. Separators leave it alone, so a
    // pair may be split: 4 1 is still the single byte 0x41.
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n' || c == '|' || c == '_') {
            continue;
        }
        const int value = nibble(c);
        if (high < 0) {
            high = value;
        } else {
            // The shift binds tighter than the or: for 3f, 3 << 4 is 48, and 48 | 15 is 63.
            out.push_back(static_cast<unsigned char>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd number of hex digits in test vector");
    }
    return out;
}

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace tavix::test
