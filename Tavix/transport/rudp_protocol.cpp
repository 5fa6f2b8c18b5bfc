/*
 * Turns raw datagram bytes into RudpDatagram and RudpCommand values and back, and owns the rules
 * for where a command's payload is stored. Incoming bytes go through decode_datagram_into, which
 * checks the datagram header and then calls decode_command_into once per command, with a shared
 * offset walking forward; the throwing decoders wrap these two. Outgoing commands go through
 * create_packet, which writes headers into one buffer and lists the payloads in place instead of
 * copying them. Callers size its two buffers first with compute_headers_size and
 * compute_fragment_count. The reading branches, the writing branches and command_header_size must
 * agree on each type's fields.
 */
#include "transport/rudp_protocol.hpp"

#include <cstring>
#include <limits>

#include "transport/byte_order.hpp"

namespace tavix::rudp {

namespace {

bool is_ack(RudpCommandType t) {
    return t == RudpCommandType::Ack || t == RudpCommandType::AckUnsequenced;
}
bool is_fragment(RudpCommandType t) {
    return t == RudpCommandType::Fragment || t == RudpCommandType::ReliableUnsequencedFragment;
}

}  // namespace

// The raw block goes straight into an owning pointer, so with a null pool it is simply deleted
// when this returns, and otherwise ownership passes to the pool.
void RudpCommand::PoolReturn::operator()(PayloadPool::Block* block) const {
    std::unique_ptr<PayloadPool::Block> owned(block);
    if (pool != nullptr) {
        pool->give_back(std::move(owned));
    }
}

// Copies are deep: the new command gets its own storage, chosen afresh from the payload size, so
// two commands never share a pooled block.
RudpCommand::RudpCommand(const RudpCommand& other) : header(other.header) {
    set_payload(other.payload());
}

RudpCommand& RudpCommand::operator=(const RudpCommand& other) {
    if (this != &other) {
        header = other.header;
        set_payload(other.payload());
    }
    return *this;
}

// The span points into this command's own storage, so it goes stale once the payload is replaced
// or the command is destroyed. An inline payload sits inside the object itself, so a span of it
// does not follow the command when it is moved.
std::span<const uint8_t> RudpCommand::payload() const {
    if (const auto* p = std::get_if<Pooled>(&payload_)) {
        return {p->block->data(), p->size};
    }
    if (const auto* i = std::get_if<Inline>(&payload_)) {
        return {i->bytes.data(), i->size};
    }
    if (const auto* v = std::get_if<std::vector<uint8_t>>(&payload_)) {
        return *v;
    }
    return {};
}

std::span<uint8_t> RudpCommand::mutable_payload() {
    if (auto* p = std::get_if<Pooled>(&payload_)) {
        return {p->block->data(), p->size};
    }
    if (auto* i = std::get_if<Inline>(&payload_)) {
        return {i->bytes.data(), i->size};
    }
    if (auto* v = std::get_if<std::vector<uint8_t>>(&payload_)) {
        return *v;
    }
    return {};
}

// Picks storage by size: 0 bytes leaves none, 1 to 32 go inline, 33 up to a whole block go to the
// pool, and longer ones to a vector. Each path must finish reading `bytes` before the old payload
// is destroyed.
void RudpCommand::set_payload(std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        payload_ = std::monostate{};
        return;
    }
    if (bytes.size() <= inline_payload_size) {
        // Copied out first: `bytes` may point into the payload being replaced.
        Inline small{};
        std::memmove(small.bytes.data(), bytes.data(), bytes.size());
        small.size = static_cast<uint8_t>(bytes.size());
        payload_ = small;
        return;
    }
    // The temporary vector is complete before the assignment releases the old payload, so a source
    // inside that payload is still valid while it is read.
    if (bytes.size() > PayloadPool::block_size) {
        payload_ = std::vector<uint8_t>(bytes.begin(), bytes.end());
        return;
    }
    auto* pooled = std::get_if<Pooled>(&payload_);
    if (pooled == nullptr) {
        PayloadPool& pool = PayloadPool::instance();
        // Take the block before replacing the old payload: `bytes` may point into it.
        Pooled fresh{
            std::unique_ptr<PayloadPool::Block, PoolReturn>(pool.take().release(), PoolReturn{&pool}), 0};
        std::memcpy(fresh.block->data(), bytes.data(), bytes.size());
        fresh.size = bytes.size();
        payload_ = std::move(fresh);
        return;
    }
    // A block already held is reused without going to the pool. The source may overlap it, for
    // example when dropping the first bytes of the current payload, hence memmove and not memcpy.
    std::memmove(pooled->block->data(), bytes.data(), bytes.size());
    pooled->size = bytes.size();
}

void RudpCommand::set_payload(std::vector<uint8_t>&& bytes) {
    if (bytes.size() <= PayloadPool::block_size) {
        // Moving into a local releases the caller's large buffer when this returns, once the bytes
        // have been copied to inline or pooled storage.
        std::vector<uint8_t> held = std::move(bytes);
        set_payload(std::span<const uint8_t>(held));
        return;
    }
    payload_ = std::move(bytes);
}

// A vector counts by capacity, not size, since that is what it occupies. An inline payload adds
// nothing because sizeof already includes it.
size_t RudpCommand::held_memory() const {
    size_t storage = 0;
    if (const auto* v = std::get_if<std::vector<uint8_t>>(&payload_)) {
        storage = v->capacity();
    } else if (has_pooled_payload()) {
        storage = PayloadPool::block_size;
    }
    return sizeof(RudpCommand) + storage;
}

// Fields are collected in a local header, and `out` and `offset` change only after every check has
// passed, so an error return leaves both as they were.
const char* decode_command_into(std::span<const uint8_t> bytes, size_t& offset, RudpCommand& out) {
    const size_t n = bytes.size();
    // Testing `offset > n` first keeps the unsigned `n - offset` from wrapping to a huge value.
    if (offset > n || n - offset < command_header_size_min) {
        return "RUDP: not enough for command header";
    }
    const uint8_t* p = bytes.data() + offset;
    RudpCommandHeader h;
    h.type = static_cast<RudpCommandType>(p[0]);
    h.channel_id = p[1];
    h.flags = p[2];
    h.header_byte3 = p[3];
    h.length = load_u32_be(p + 4);
    h.reliable_seq = load_u32_be(p + 8);
    // The length counts the header too. A minimum of 12 means each decoded command moves the
    // offset forward.
    if (h.length < command_header_size_min) {
        return "RUDP: invalid command length (<12)";
    }
    if (h.length > n - offset) {
        return "RUDP: command length exceeds datagram size";
    }
    // Marks where the payload begins. An Unreliable command of length 20 has fields up to byte 16
    // and so 4 payload bytes. The length check in each branch keeps the field reads inside the
    // command and the later subtraction from wrapping.
    size_t fields_end = command_header_size_min;
    if (is_ack(h.type)) {
        if (h.length < 20) {
            return "RUDP: ack missing fields";
        }
        h.acked_seq = load_u32_be(p + 12);
        h.acked_sent_time = load_u32_be(p + 16);
        fields_end = 20;
    } else if (is_fragment(h.type)) {
        if (h.length < 32) {
            return "RUDP: fragment missing fields";
        }
        h.fragment_start_seq = load_u32_be(p + 12);
        h.fragment_count = load_u32_be(p + 16);
        h.fragment_number = load_u32_be(p + 20);
        h.fragment_total_length = load_u32_be(p + 24);
        h.fragment_offset = load_u32_be(p + 28);
        fields_end = 32;
    } else if (h.type == RudpCommandType::Unreliable) {
        if (h.length < 16) {
            return "RUDP: unreliable missing seq";
        }
        h.unreliable_seq = load_u32_be(p + 12);
        fields_end = 16;
    } else if (h.type == RudpCommandType::Unsequenced) {
        if (h.length < 16) {
            return "RUDP: unsequenced missing group";
        }
        h.unsequenced_group = load_u32_be(p + 12);
        fields_end = 16;
    }
    out.header = h;
    out.set_payload(std::span<const uint8_t>(p + fields_end, h.length - fields_end));
    offset += h.length;
    return nullptr;
}

RudpCommand decode_command(std::span<const uint8_t> bytes, size_t& offset) {
    RudpCommand command;
    if (const char* error = decode_command_into(bytes, offset, command)) {
        throw ProtocolError(error);
    }
    return command;
}

// The header is filled in before the CRC and the commands are checked, and a datagram that is too
// small leaves the previous header in place, so `d.header` is meaningful only on success.
const char* decode_datagram_into(std::span<const uint8_t> bytes, RudpDatagram& d, bool* crc_mismatch) {
    if (crc_mismatch != nullptr) {
        *crc_mismatch = false;
    }
    d.commands.clear();
    if (bytes.size() < datagram_header_size) {
        return "RUDP: datagram too small";
    }
    const uint8_t* p = bytes.data();
    d.header = RudpDatagramHeader{};
    d.header.peer_id = load_u16_be(p);
    d.header.flags = p[2];
    d.header.command_count = p[3];
    d.header.sent_time = load_u32_be(p + 4);
    d.header.challenge = load_u32_be(p + 8);
    size_t offset = datagram_header_size;
    // The flags byte is compared as a whole, not as bits: 0xCC selects the 16-byte header, while
    // 0xCD is read as having no CRC, with commands starting at byte 12.
    if (d.header.flags == datagram_flag_crc) {
        if (bytes.size() < datagram_header_size_crc) {
            return "RUDP: CRC flag but no CRC field";
        }
        d.header.has_crc = true;
        d.header.crc = load_u32_be(p + crc_field_offset);
        if (crc32_datagram(bytes) != d.header.crc) {
            if (crc_mismatch != nullptr) {
                *crc_mismatch = true;
            }
            return "RUDP: CRC mismatch";
        }
        offset = datagram_header_size_crc;
    }
    // The count is one byte and could say up to 255, so it is limited before anything is reserved
    // for it.
    if (d.header.command_count > max_commands_per_datagram) {
        return "RUDP: Too many commands";
    }
    d.commands.reserve(d.header.command_count);
    // Commands are decoded in place, and one bad command discards those before it. A count of 0
    // succeeds with an empty list.
    for (size_t i = 0; i < d.header.command_count; ++i) {
        RudpCommand& command = d.commands.emplace_back();
        if (const char* error = decode_command_into(bytes, offset, command)) {
            d.commands.clear();
            return error;
        }
    }
    return nullptr;
}

RudpDatagram decode_datagram(std::span<const uint8_t> bytes) {
    RudpDatagram d;
    bool crc_mismatch = false;
    if (const char* error = decode_datagram_into(bytes, d, &crc_mismatch)) {
        // CRCError derives from ProtocolError, so a caller that treats the two differently must
        // catch CRCError first.
        if (crc_mismatch) {
            throw CRCError(error);
        }
        throw ProtocolError(error);
    }
    return d;
}

void write_u8(std::span<uint8_t> out, size_t& pos, uint8_t value) {
    if (pos >= out.size()) {
        throw std::out_of_range("write_u8: Data write out of range");
    }
    out[pos++] = value;
}

// Space for the whole value is checked before the first byte is stored, so a throw leaves `out`
// and `pos` unchanged. 0x1234 is written as 0x12, 0x34.
void write_u16_be(std::span<uint8_t> out, size_t& pos, uint16_t value) {
    if (pos > out.size() || out.size() - pos < 2) {
        throw std::out_of_range("write_u16_be: Data write out of range");
    }
    out[pos++] = static_cast<uint8_t>(value >> 8);
    out[pos++] = static_cast<uint8_t>(value);
}

void write_u32_be(std::span<uint8_t> out, size_t& pos, uint32_t value) {
    if (pos > out.size() || out.size() - pos < 4) {
        throw std::out_of_range("write_u32_be: Data write out of range");
    }
    out[pos++] = static_cast<uint8_t>(value >> 24);
    out[pos++] = static_cast<uint8_t>(value >> 16);
    out[pos++] = static_cast<uint8_t>(value >> 8);
    out[pos++] = static_cast<uint8_t>(value);
}

// `h.length` is ignored and the length recomputed, so callers need not keep it current: an
// Unreliable command with 4 payload bytes gets 16 + 4 = 20.
void write_command_header(std::span<uint8_t> out, size_t& pos, const RudpCommandHeader& h,
                          size_t payload_length) {
    write_u8(out, pos, static_cast<uint8_t>(h.type));
    write_u8(out, pos, h.channel_id);
    write_u8(out, pos, h.flags);
    write_u8(out, pos, h.header_byte3);
    write_u32_be(out, pos, static_cast<uint32_t>(command_header_size(h.type) + payload_length));
    write_u32_be(out, pos, h.reliable_seq);
    if (is_ack(h.type)) {
        write_u32_be(out, pos, h.acked_seq);
        write_u32_be(out, pos, h.acked_sent_time);
    } else if (is_fragment(h.type)) {
        write_u32_be(out, pos, h.fragment_start_seq);
        write_u32_be(out, pos, h.fragment_count);
        write_u32_be(out, pos, h.fragment_number);
        write_u32_be(out, pos, h.fragment_total_length);
        write_u32_be(out, pos, h.fragment_offset);
    } else if (h.type == RudpCommandType::Unreliable) {
        write_u32_be(out, pos, h.unreliable_seq);
    } else if (h.type == RudpCommandType::Unsequenced) {
        write_u32_be(out, pos, h.unsequenced_group);
    }
}

std::vector<uint8_t> create_command_header(const RudpCommand& command) {
    std::vector<uint8_t> out(command_header_size(command.header.type));
    size_t pos = 0;
    write_command_header(out, pos, command.header, command.payload_size());
    // Catches a type whose written fields fall short of command_header_size; writing too many
    // already throws in the writers.
    if (pos != out.size()) {
        throw std::out_of_range("create_command_header: Command header does not match expected size");
    }
    return out;
}

size_t compute_headers_size(const RudpDatagramHeader& header, std::span<const RudpCommand> commands) {
    size_t size = header.flags == datagram_flag_crc ? datagram_header_size_crc : datagram_header_size;
    for (const auto& c : commands) {
        size += command_header_size(c.header.type);
    }
    return size;
}

// Two commands of which one has a payload need 1 + 2 + 1 = 4 entries.
size_t compute_fragment_count(std::span<const RudpCommand> commands) {
    size_t count = 1 + commands.size();
    for (const auto& c : commands) {
        count += c.payload_size() > 0 ? 1 : 0;
    }
    return count;
}

// The entries in `fragments` point into `headers` and into the commands' payloads, so both must
// stay alive and unchanged until the pieces have been sent.
size_t create_packet(const RudpDatagramHeader& header, std::span<const RudpCommand> commands,
                     std::span<std::span<const uint8_t>> fragments, std::span<uint8_t> headers) {
    if (fragments.size() < compute_fragment_count(commands)) {
        throw std::out_of_range(
            "create_packet: API abuse: fragments span size must not be smaller than result of "
            "compute_fragment_count(commands)");
    }
    if (headers.size() < compute_headers_size(header, commands)) {
        throw std::out_of_range(
            "create_packet: API abuse: headers span size must not be smaller than result of "
            "compute_headers_size(header, commands)");
    }
    const bool with_crc = header.flags == datagram_flag_crc;
    size_t pos = 0;
    write_u16_be(headers, pos, header.peer_id);
    write_u8(headers, pos, header.flags);
    write_u8(headers, pos, static_cast<uint8_t>(commands.size()));
    write_u32_be(headers, pos, header.sent_time);
    write_u32_be(headers, pos, header.challenge);
    if (with_crc) {
        // Reserves bytes 12-15 and holds them at zero, the value the CRC calculation expects
        // there.
        write_u32_be(headers, pos, 0);
    }
    size_t entry = 0;
    fragments[entry++] = headers.first(pos);
    for (const auto& c : commands) {
        const size_t start = pos;
        write_command_header(headers, pos, c.header, c.payload_size());
        fragments[entry++] = headers.subspan(start, pos - start);
        if (c.payload_size() > 0) {
            fragments[entry++] = c.payload();
        }
    }
    if (with_crc) {
        // A separate position keeps `pos` as the total to return. The CRC argument is evaluated
        // before the write, while the field is still zero, and covers just the `entry` pieces
        // filled in, as the caller's span may be longer.
        size_t crc_pos = crc_field_offset;
        write_u32_be(headers, crc_pos,
                     crc32_datagram(std::span<const std::span<const uint8_t>>(fragments.data(), entry)));
    }
    return pos;
}

std::array<uint8_t, connect_payload_size> make_connect_payload(uint16_t mtu, uint8_t channel_count) {
    std::array<uint8_t, connect_payload_size> out{};
    // Each value takes four big-endian bytes, so an mtu of 1200 becomes 00 00 04 B0. That puts its
    // low half at bytes 2-3 and the channel count at byte 11, where read_connect_payload looks.
    const uint32_t words[8] = {mtu, 32768, channel_count, 0, 0, 5000, 2, 2};
    size_t pos = 0;
    for (uint32_t w : words) {
        write_u32_be(out, pos, w);
    }
    return out;
}

std::optional<ConnectParameters> read_connect_payload(std::span<const uint8_t> payload) {
    if (payload.size() < 12) {
        return std::nullopt;
    }
    return ConnectParameters{load_u16_be(payload.data() + 2), payload[11]};
}

std::array<uint8_t, verify_connect_payload_size> make_verify_connect_payload(uint16_t peer_id) {
    std::array<uint8_t, verify_connect_payload_size> out{};
    size_t pos = 0;
    write_u16_be(out, pos, peer_id);
    return out;
}

// The type follows the acknowledged command's unsequenced bit: flags 0x03 give AckUnsequenced,
// 0x01 gives Ack. The sent time is returned unchanged and belongs to the other side's clock, so it
// must not be compared with local time here.
RudpCommand make_ack(const RudpCommandHeader& acknowledged, uint32_t datagram_sent_time) {
    RudpCommandHeader h;
    h.type = (acknowledged.flags & command_flag_unsequenced) ? RudpCommandType::AckUnsequenced
                                                             : RudpCommandType::Ack;
    h.channel_id = acknowledged.channel_id;
    h.flags = 0;
    h.header_byte3 = acknowledged.header_byte3;
    h.length = static_cast<uint32_t>(command_header_size(h.type));
    h.reliable_seq = 0;
    h.acked_seq = acknowledged.reliable_seq;
    h.acked_sent_time = datagram_sent_time;
    return RudpCommand(h);
}

}  // namespace tavix::rudp
