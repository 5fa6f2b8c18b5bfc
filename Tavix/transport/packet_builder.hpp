#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/rudp_protocol.hpp"

namespace tavix::rudp {

// One datagram under construction: commands are added while they fit the capacity (the peer's
// mtu), then finalize writes the headers and yields the gathered pieces, payloads not copied.
class PacketBuilder {
  public:
    static constexpr size_t max_scatter_entries = 199;
    static constexpr size_t max_header_bytes =
        datagram_header_size_crc + max_commands_per_datagram * command_header_size_max;

    enum class AddResult : uint8_t {
        Added = 0,
        NoRoom = 1,     // does not fit in the room left
        Full = 2,       // no command slot or scatter entry left
        NeverFits = 3,  // larger than any datagram of this capacity
    };

    struct Packet {
        std::span<const std::span<const uint8_t>> entries;
        size_t entry_count = 0;
        size_t total_bytes = 0;
    };

    // `with_crc`: the datagram will carry the CRC field, so its header takes 16 bytes.
    explicit PacketBuilder(size_t capacity, bool with_crc = false);
    PacketBuilder(const PacketBuilder&) = delete;
    PacketBuilder& operator=(const PacketBuilder&) = delete;

    // Empty again, as if just constructed with these settings: a builder is some 13 KB, so one
    // kept for reuse spares building and clearing that for every datagram.
    void reset(size_t capacity, bool with_crc);

    // `tracked`: the command must survive a failed send (ACKs, resends, reliable commands).
    // Throws std::logic_error "packet already finalized" after finalize.
    AddResult add(const RudpCommand& command, bool tracked);

    // Writes the headers (command count = commands added; a CRC when flags is 0xCC). The pieces
    // point into this builder and the added payloads. A second call throws std::logic_error.
    Packet finalize(uint16_t peer_id, uint8_t flags, uint32_t sent_time, uint32_t challenge);

    std::vector<RudpCommand> tracked_commands() const;
    void tracked_commands(std::vector<RudpCommand>& out) const;

    size_t command_count() const { return command_count_; }
    size_t bytes_used() const { return bytes_used_; }
    size_t header_bytes() const { return header_bytes_; }
    size_t capacity() const { return capacity_; }
    bool finalized() const { return finalized_; }
    bool empty() const { return command_count_ == 0; }
    std::span<const RudpCommand> commands() const { return {slots_.data(), command_count_}; }

  private:
    std::array<RudpCommand, max_commands_per_datagram> slots_;
    std::bitset<max_commands_per_datagram> tracked_;
    std::array<std::span<const uint8_t>, max_scatter_entries> entries_;
    // Written before it is read by finalize: never cleared.
    std::array<uint8_t, max_header_bytes> headers_;
    size_t command_count_ = 0;
    size_t entry_count_ = 1;
    size_t bytes_used_;
    size_t header_bytes_ = 0;
    size_t capacity_;
    size_t datagram_header_bytes_;
    bool finalized_ = false;
};

}  // namespace tavix::rudp
