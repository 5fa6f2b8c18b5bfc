/*
 * Packs commands into one datagram and hands back the pieces to send. Each accepted command is
 * copied into a slot by add, which charges its header, payload and scatter entries to running
 * totals; finalize then lets create_packet write the headers and the entry list from those slots.
 * Once finalized, a builder refuses more work until reset. The returned spans point into the
 * builder, so it must stay alive and untouched until the packet has been sent.
 */
#include "transport/packet_builder.hpp"

#include <limits>
#include <stdexcept>

namespace tavix::rudp {

// datagram_header_bytes_ copies bytes_used_, which works because the class declares bytes_used_
// first; keep that order.
PacketBuilder::PacketBuilder(size_t capacity, bool with_crc)
    : bytes_used_(with_crc ? datagram_header_size_crc : datagram_header_size),
      capacity_(capacity),
      datagram_header_bytes_(bytes_used_) {}

void PacketBuilder::reset(size_t capacity, bool with_crc) {
    // The added commands' payloads go back to the pool now, not when the slot is next used.
    for (size_t i = 0; i < command_count_; ++i) {
        slots_[i].clear_payload();
    }
    tracked_.reset();
    command_count_ = 0;
    entry_count_ = 1;
    bytes_used_ = with_crc ? datagram_header_size_crc : datagram_header_size;
    header_bytes_ = 0;
    capacity_ = capacity;
    datagram_header_bytes_ = bytes_used_;
    finalized_ = false;
}

PacketBuilder::AddResult PacketBuilder::add(const RudpCommand& command, bool tracked) {
    if (finalized_) {
        throw std::logic_error("packet already finalized");
    }
    const size_t header_size = command_header_size(command.header.type);
    const size_t payload_size = command.payload_size();
    const size_t size = header_size + payload_size;
    // Tested before the subtraction, which would wrap if the capacity were below the header size.
    // With the CRC and a capacity of 1200, 1184 bytes remain: a 1185-byte command never fits, even
    // in an empty builder.
    if (size > std::numeric_limits<uint32_t>::max() || capacity_ < datagram_header_bytes_ ||
        size > capacity_ - datagram_header_bytes_) {
        return AddResult::NeverFits;
    }
    if (command_count_ >= max_commands_per_datagram) {
        return AddResult::Full;
    }
    if (bytes_used_ > capacity_ || capacity_ - bytes_used_ < size) {
        return AddResult::NoRoom;
    }
    // One entry for the command header, one more for a payload. The count starts at 1 for the
    // datagram header, so 99 commands with payloads would use all 199 entries.
    const size_t entries_needed = payload_size > 0 ? 2 : 1;
    if (max_scatter_entries - entry_count_ < entries_needed) {
        return AddResult::Full;
    }
    // State changes only from here on, so a refused command leaves the builder as it was.
    slots_[command_count_] = command;
    tracked_[command_count_] = tracked;
    ++command_count_;
    bytes_used_ += size;
    header_bytes_ += header_size;
    entry_count_ += entries_needed;
    return AddResult::Added;
}

PacketBuilder::Packet PacketBuilder::finalize(uint16_t peer_id, uint8_t flags, uint32_t sent_time,
                                              uint32_t challenge) {
    if (finalized_) {
        throw std::logic_error("packet already finalized");
    }
    finalized_ = true;
    RudpDatagramHeader header;
    header.peer_id = peer_id;
    header.flags = flags;
    header.sent_time = sent_time;
    header.challenge = challenge;
    const auto cmds = commands();
    create_packet(header, cmds, entries_, headers_);
    const size_t count = compute_fragment_count(cmds);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        total += entries_[i].size();
    }
    return Packet{std::span<const std::span<const uint8_t>>(entries_.data(), count), count, total};
}

std::vector<RudpCommand> PacketBuilder::tracked_commands() const {
    std::vector<RudpCommand> out;
    tracked_commands(out);
    return out;
}

// Appends in the order added and does not clear `out` first.
void PacketBuilder::tracked_commands(std::vector<RudpCommand>& out) const {
    for (size_t i = 0; i < command_count_; ++i) {
        if (tracked_[i]) {
            out.push_back(slots_[i]);
        }
    }
}

}  // namespace tavix::rudp
