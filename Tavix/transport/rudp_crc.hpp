#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavix::rudp {

// The datagram checksum: reflected CRC-32 (polynomial 0xEDB88320, initial value 0xFFFFFFFF)
// WITHOUT the final inversion, so it is the bitwise complement of the usual CRC-32. Peers compute
// it this way; inverting it would break every CRC-flagged datagram on the wire.
inline constexpr uint32_t crc32_initial = 0xFFFFFFFFu;

// Bytes 12-15 of a datagram hold the CRC and count as zero while it is computed.
inline constexpr size_t crc_field_offset = 12;
inline constexpr size_t crc_field_size = 4;

// Continues a CRC over more bytes (start with `crc32_initial`).
uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes);

// The CRC of plain bytes.
uint32_t crc32(std::span<const uint8_t> bytes);

// The CRC of bytes where [window_offset, window_offset + window_size) counts as zero bytes; the
// window may reach past the end, and then only the part inside is zeroed.
uint32_t crc32_zeroed_window(std::span<const uint8_t> bytes, size_t window_offset, size_t window_size);

// The CRC of a datagram: bytes 12-15 taken as zero.
uint32_t crc32_datagram(std::span<const uint8_t> datagram);

// The same over a datagram given as a gathered list of pieces, in order.
uint32_t crc32_datagram(std::span<const std::span<const uint8_t>> pieces);

}  // namespace tavix::rudp
