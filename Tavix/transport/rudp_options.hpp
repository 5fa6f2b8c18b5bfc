#pragma once

#include <cstdint>

namespace tavix::rudp {

// Settings of one peer. A server copies its own record into every peer it creates, with the
// client's mtu and channel count.
struct RudpOptions {
    uint16_t mtu = 1200;
    uint8_t channel_count = 2;
    uint8_t use_crc = 0;
    // Steady-clock milliseconds taken as the peer's time origin; 0 means "at construction".
    uint32_t time_base = 0;
    // Compared as signed: 0 or less disables pings.
    uint32_t ping_interval = 1000;
    uint32_t timeout = 5000;
    uint8_t max_retransmits = 7;
    uint8_t backoff_after = 0;
    // Compared as signed: above 0 bounds the unreliable commands a channel holds for delivery.
    uint32_t unreliable_backlog = 0;
    uint64_t max_payload = 512000;
    uint32_t max_commands_per_second = 1500;
    uint8_t max_ready_per_service = 16;
    // Upper bound on the channel count a client may ask for in its Connect: each channel costs
    // memory, and that must not be the remote side's choice.
    uint8_t max_channel_count = 32;
    // Memory one peer may make us hold in its receive windows, ready queues and reassembly
    // (payload storage and command records); a peer that goes beyond it is disconnected.
    uint64_t max_held_bytes = 2 * 1024 * 1024;
    // A run of this many failed socket sends in a row ends the connection instead of retrying forever.
    uint32_t max_send_failures = 64;
};

enum class RudpDelivery : uint32_t {
    unreliable = 0,
    reliable = 1,
    unsequenced = 2,
    reliable_unsequenced = 3,
};

// The reliability a client asks for: 1, 2 and 3 are kept, anything else is unreliable.
constexpr RudpDelivery to_delivery(uint8_t requested) {
    return requested >= 1 && requested <= 3 ? static_cast<RudpDelivery>(requested) : RudpDelivery::unreliable;
}

struct RudpSendOptions {
    uint8_t channel_id = 0;
    RudpDelivery delivery = RudpDelivery::reliable;
};

enum class RudpConnectionState : uint32_t {
    disconnected = 0,
    connecting = 1,
    connected = 2,
    disconnecting = 3,
    stale = 4,
};

// 0: dropped traffic and rate limits (a warning for the owner); 1: limits that disconnect, full
// reliable windows and protocol errors (an error); 2: how a connection ended, at most one line per
// connection (information).
enum class LogLevel : uint8_t {
    warning = 0,
    error = 1,
    info = 2,
};

// Why a connection ended; the first cause is kept.
enum class RudpDisconnectReason : uint8_t {
    none = 0,
    local,             // our side's disconnect
    remote,            // a Disconnect arrived
    retransmit_limit,  // a reliable command sent more than max_retransmits times unacknowledged
    timeout,           // a reliable command unacknowledged past its deadline
    footprint,         // too many bytes received between two services
    rate_limit,        // too many commands in one second
    held_memory,       // too much data held in the receive windows
    bad_fragment,      // a fragmented message too long or inconsistent
    send_failures,     // the socket kept failing
    processing_error,  // an exception while a datagram was processed
};

constexpr const char* disconnect_reason_text(RudpDisconnectReason reason) {
    switch (reason) {
        case RudpDisconnectReason::none:
            return "none";
        case RudpDisconnectReason::local:
            return "closed by this side";
        case RudpDisconnectReason::remote:
            return "closed by the remote side";
        case RudpDisconnectReason::retransmit_limit:
            return "retransmission limit";
        case RudpDisconnectReason::timeout:
            return "acknowledgement timeout";
        case RudpDisconnectReason::footprint:
            return "receive footprint limit";
        case RudpDisconnectReason::rate_limit:
            return "command rate limit";
        case RudpDisconnectReason::held_memory:
            return "held payload limit";
        case RudpDisconnectReason::bad_fragment:
            return "bad fragmented message";
        case RudpDisconnectReason::send_failures:
            return "socket send failures";
        case RudpDisconnectReason::processing_error:
            return "processing error";
    }
    return "unknown";
}

// Limits that keep the peer's bounds in numbers rather than in memory.
inline constexpr uint16_t k_min_mtu = 64;
inline constexpr uint16_t k_max_mtu = 1200;
// Fragment payload is mtu minus the datagram header, the CRC field and a fragment command header.
inline constexpr uint16_t k_fragment_overhead = 48;
inline constexpr uint8_t k_system_channel = 255;

constexpr uint16_t clamp_mtu(uint16_t mtu) {
    if (mtu < k_min_mtu + 1) {
        return k_min_mtu;
    }
    return mtu > k_max_mtu ? k_max_mtu : mtu;
}

}  // namespace tavix::rudp
