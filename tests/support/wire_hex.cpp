/*
 * Converts test bytes to and from hex text: parsing pairs digits across separators and throws on
 * malformed text, while formatting writes lowercase digits without separators, so its output
 * parses back to the same bytes.
 */
#include "support/wire_hex.hpp"

#include <stdexcept>

namespace tavix::test {

namespace {
int nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

std::vector<uint8_t> bytes_from_hex(std::string_view hex) {
    std::vector<uint8_t> out;
    // Holds the first digit of a pair, or -1 when none is waiting. Separators leave it untouched,
    // so "4 1" still gives the one byte 0x41.
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '|' || c == '_' || c == '\n') {
            continue;
        }
        const int v = nibble(c);
        if (v < 0) {
            throw std::invalid_argument("bytes_from_hex: not a hex digit");
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("bytes_from_hex: odd number of digits");
    }
    return out;
}

std::string bytes_to_hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace tavix::test
