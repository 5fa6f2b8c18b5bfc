#pragma once

// The reliable-UDP datagram and its commands. All multi-byte integers are big-endian.
//
// Datagram header (12 bytes, 16 with a CRC):
//   0-1 peer_id | 2 flags (0xCC: CRC field follows) | 3 command_count (<= 99)
//   4-7 sent_time (sender's ms clock) | 8-11 challenge (connect id) | 12-15 crc (flags 0xCC only)
// Command header (12 bytes plus the fields of its type), then the payload:
//   0 type | 1 channel_id (255: system) | 2 flags (bit 0 reliable, bit 1 unsequenced)
//   3 header_byte3 (4) | 4-7 length (header + payload) | 8-11 reliable_seq
//   Ack, AckUnsequenced:       12-15 acked_seq, 16-19 acked_sent_time                (20 bytes)
//   Unreliable:                12-15 unreliable_seq                                  (16 bytes)
//   Unsequenced:               12-15 unsequenced_group                               (16 bytes)
//   Fragment, ReliableUnsequencedFragment: 12-15 fragment_start_seq, 16-19 fragment_count,
//                              20-23 fragment_number, 24-27 fragment_total_length,
//                              28-31 fragment_offset                                 (32 bytes)
// The CRC (see rudp_crc.hpp) covers the whole datagram with bytes 12-15 taken as zero.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "transport/payload_pool.hpp"
#include "transport/rudp_crc.hpp"

namespace tavix::rudp {

// Malformed datagram; the texts begin "RUDP: ".
class ProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class CRCError : public ProtocolError {
  public:
    using ProtocolError::ProtocolError;
};

inline constexpr size_t datagram_header_size = 12;
inline constexpr size_t datagram_header_size_crc = 16;
inline constexpr uint8_t datagram_flag_crc = 0xCC;
inline constexpr size_t max_commands_per_datagram = 99;
inline constexpr size_t command_header_size_min = 12;
inline constexpr size_t command_header_size_max = 32;
inline constexpr uint8_t system_channel = 255;
inline constexpr uint8_t command_flag_reliable = 0x01;
inline constexpr uint8_t command_flag_unsequenced = 0x02;
inline constexpr uint8_t default_header_byte3 = 4;
inline constexpr size_t connect_payload_size = 32;
inline constexpr size_t verify_connect_payload_size = 32;

// The command type byte. Values without a name (0, 9, 10, 12, 13, above 16) decode like types
// without fields.
enum class RudpCommandType : uint8_t {
    Ack = 1,
    Connect = 2,
    VerifyConnect = 3,
    Disconnect = 4,
    Ping = 5,
    Reliable = 6,
    Unreliable = 7,
    Fragment = 8,
    Unsequenced = 11,
    ReliableUnsequenced = 14,
    ReliableUnsequencedFragment = 15,
    AckUnsequenced = 16,
};

// Size of the fixed part of a command of this type, before its payload.
constexpr size_t command_header_size(RudpCommandType type) {
    switch (type) {
        case RudpCommandType::Ack:
        case RudpCommandType::AckUnsequenced:
            return 20;
        case RudpCommandType::Unreliable:
        case RudpCommandType::Unsequenced:
            return 16;
        case RudpCommandType::Fragment:
        case RudpCommandType::ReliableUnsequencedFragment:
            return 32;
        default:
            return 12;
    }
}

struct RudpDatagramHeader {
    uint16_t peer_id = 0;
    uint8_t flags = 0;
    uint8_t command_count = 0;
    uint32_t sent_time = 0;
    uint32_t challenge = 0;
    uint32_t crc = 0;
    bool has_crc = false;  // not on the wire: flags was 0xCC

    friend bool operator==(const RudpDatagramHeader&, const RudpDatagramHeader&) = default;
};

struct RudpCommandHeader {
    RudpCommandType type{};
    uint8_t channel_id = 0;
    uint8_t flags = 0;
    uint8_t header_byte3 = default_header_byte3;
    uint32_t length = 0;
    uint32_t reliable_seq = 0;
    uint32_t acked_seq = 0;
    uint32_t acked_sent_time = 0;
    uint32_t unreliable_seq = 0;
    uint32_t unsequenced_group = 0;
    uint32_t fragment_start_seq = 0;
    uint32_t fragment_count = 0;
    uint32_t fragment_number = 0;
    uint32_t fragment_total_length = 0;
    uint32_t fragment_offset = 0;

    friend bool operator==(const RudpCommandHeader&, const RudpCommandHeader&) = default;
};

// A command: header plus payload. Payloads of up to 32 bytes live in the command itself (a
// VerifyConnect waiting for its ACK must not keep a whole block for its 32 bytes); up to 1200 bytes
// in a pooled block; only longer ones (reassembled messages) in a vector.
class RudpCommand {
  public:
    static constexpr size_t inline_payload_size = 32;

    RudpCommandHeader header;

    RudpCommand() = default;
    explicit RudpCommand(const RudpCommandHeader& h) : header(h) {}
    RudpCommand(const RudpCommandHeader& h, std::span<const uint8_t> payload) : header(h) {
        set_payload(payload);
    }
    RudpCommand(const RudpCommand& other);
    RudpCommand& operator=(const RudpCommand& other);
    RudpCommand(RudpCommand&&) noexcept = default;
    RudpCommand& operator=(RudpCommand&&) noexcept = default;
    ~RudpCommand() = default;

    std::span<const uint8_t> payload() const;
    std::span<uint8_t> mutable_payload();
    size_t payload_size() const { return payload().size(); }

    // Copies the bytes in; an empty span leaves no payload.
    void set_payload(std::span<const uint8_t> bytes);
    // Takes over a vector (used for reassembled messages); short payloads still go to the pool.
    void set_payload(std::vector<uint8_t>&& bytes);
    void clear_payload() { payload_ = std::monostate{}; }

    bool has_pooled_payload() const { return std::holds_alternative<Pooled>(payload_); }
    bool has_inline_payload() const { return std::holds_alternative<Inline>(payload_); }
    // Memory the command keeps: the command itself plus its payload's storage, which is a whole
    // pooled block however short a pooled payload.
    size_t held_memory() const;

    // Header size of its type plus payload length.
    size_t wire_size() const { return command_header_size(header.type) + payload_size(); }

  private:
    struct PoolReturn {
        PayloadPool* pool = nullptr;
        void operator()(PayloadPool::Block* block) const;
    };
    struct Pooled {
        std::unique_ptr<PayloadPool::Block, PoolReturn> block;
        size_t size = 0;
    };
    struct Inline {
        std::array<uint8_t, inline_payload_size> bytes;
        uint8_t size = 0;
    };
    std::variant<std::monostate, std::vector<uint8_t>, Pooled, Inline> payload_;
};

inline size_t command_wire_size(const RudpCommand& command) {
    return command.wire_size();
}

struct RudpDatagram {
    RudpDatagramHeader header;
    std::vector<RudpCommand> commands;
};

// Decodes a received datagram; throws ProtocolError (CRCError for a CRC mismatch) for malformed
// input and nothing else. Bytes after the last command are ignored.
RudpDatagram decode_datagram(std::span<const uint8_t> bytes);

// Decodes one command at `offset` and advances it past the command; throws ProtocolError.
RudpCommand decode_command(std::span<const uint8_t> bytes, size_t& offset);

// The same two without exceptions, for the receive path, where a flood of malformed datagrams
// must cost no more than valid ones: nullptr on success, else the text decode_datagram would throw
// (with `*crc_mismatch` set for a CRC failure). `out` keeps its storage from one datagram to the
// next, so decoding allocates nothing in the steady state; after a failure it holds no commands.
const char* decode_datagram_into(std::span<const uint8_t> bytes, RudpDatagram& out,
                                 bool* crc_mismatch = nullptr);
const char* decode_command_into(std::span<const uint8_t> bytes, size_t& offset, RudpCommand& out);

// Bounds-checked big-endian writers; they throw std::out_of_range (a caller's programming error).
void write_u8(std::span<uint8_t> out, size_t& pos, uint8_t value);
void write_u16_be(std::span<uint8_t> out, size_t& pos, uint16_t value);
void write_u32_be(std::span<uint8_t> out, size_t& pos, uint32_t value);

// Writes a command header with `length` = header size + payload_length, then the type's fields.
void write_command_header(std::span<uint8_t> out, size_t& pos, const RudpCommandHeader& header,
                          size_t payload_length);

// The command's header, exactly `command_header_size(type)` bytes.
std::vector<uint8_t> create_command_header(const RudpCommand& command);

// 12 (16 with the CRC flag) plus the header sizes of the commands.
size_t compute_headers_size(const RudpDatagramHeader& header, std::span<const RudpCommand> commands);

// Scatter entries the datagram needs: its header, each command header and each non-empty payload.
size_t compute_fragment_count(std::span<const RudpCommand> commands);

// Writes the datagram header and the command headers into `headers` and the gathered list of
// pieces into `fragments` (header, then each command header followed by its payload); with the
// CRC flag the CRC is computed over the pieces and stored at bytes 12-15. The command count
// written is the number of commands. Returns the header bytes written.
size_t create_packet(const RudpDatagramHeader& header, std::span<const RudpCommand> commands,
                     std::span<std::span<const uint8_t>> fragments, std::span<uint8_t> headers);

// Connect payload: eight words mtu, 32768, channel count, 0, 0, 5000, 2, 2.
std::array<uint8_t, connect_payload_size> make_connect_payload(uint16_t mtu, uint8_t channel_count);

struct ConnectParameters {
    uint16_t mtu = 0;
    uint8_t channel_count = 0;
};
// What a server reads of a Connect payload: the mtu (bytes 2-3) and channel count (byte 11);
// nothing when the payload is shorter than 12 bytes.
std::optional<ConnectParameters> read_connect_payload(std::span<const uint8_t> payload);

// VerifyConnect payload: the assigned peer id in bytes 0-1, the rest zero.
std::array<uint8_t, verify_connect_payload_size> make_verify_connect_payload(uint16_t peer_id);

// The ACK of a received reliable command carried by a datagram sent at `datagram_sent_time`.
RudpCommand make_ack(const RudpCommandHeader& acknowledged, uint32_t datagram_sent_time);

}  // namespace tavix::rudp
