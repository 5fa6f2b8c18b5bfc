/*
 * Computes the datagram CRC a byte at a time from a table built at compile time. The single-buffer
 * and gathered forms both go through fold_piece, which feeds zeros in place of the CRC field, so
 * the result does not depend on how the datagram is cut into pieces.
 */
#include "transport/rudp_crc.hpp"

#include <algorithm>
#include <array>

namespace tavix::rudp {

namespace {

// Entry i is the CRC register after i has been shifted out in eight steps, lowest bit first, as
// the reflected polynomial requires.
constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_table();

// crc32_update with every byte zero: crc ^ 0 is crc, so no buffer is needed.
uint32_t crc32_zeros(uint32_t crc, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        crc = crc_table[crc & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

// Folds one piece that starts at datagram offset `offset` into the CRC, zeroing the part of the
// window it overlaps.
uint32_t fold_piece(uint32_t crc, std::span<const uint8_t> piece, size_t offset, size_t window_offset,
                    size_t window_end) {
    const size_t end = offset + piece.size();
    // Both ends are clamped into the piece. For the window 12 to 16, a 20-byte piece at offset 0
    // gives 12 real bytes, 4 zeros, 4 real bytes; a piece at offset 20 gives lo == hi and no
    // zeros.
    const size_t lo = std::clamp(window_offset, offset, end);
    const size_t hi = std::clamp(window_end, lo, end);
    crc = crc32_update(crc, piece.first(lo - offset));
    crc = crc32_zeros(crc, hi - lo);
    return crc32_update(crc, piece.subspan(hi - offset));
}

}  // namespace

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
        crc = crc_table[(crc ^ b) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

uint32_t crc32(std::span<const uint8_t> bytes) {
    return crc32_update(crc32_initial, bytes);
}

uint32_t crc32_zeroed_window(std::span<const uint8_t> bytes, size_t window_offset, size_t window_size) {
    return fold_piece(crc32_initial, bytes, 0, window_offset, window_offset + window_size);
}

uint32_t crc32_datagram(std::span<const uint8_t> datagram) {
    return crc32_zeroed_window(datagram, crc_field_offset, crc_field_size);
}

uint32_t crc32_datagram(std::span<const std::span<const uint8_t>> pieces) {
    uint32_t crc = crc32_initial;
    size_t offset = 0;
    for (auto piece : pieces) {
        crc = fold_piece(crc, piece, offset, crc_field_offset, crc_field_offset + crc_field_size);
        offset += piece.size();
    }
    return crc;
}

}  // namespace tavix::rudp
