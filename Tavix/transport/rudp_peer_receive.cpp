// The receive side of a peer: accounting and limits per datagram, the ACK decision, routing into
// the channels, and delivery to the owner.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "transport/rudp_peer.hpp"

namespace tavix::rudp {

namespace {

bool is_data(RudpCommandType type) {
    switch (type) {
        case RudpCommandType::Reliable:
        case RudpCommandType::Unreliable:
        case RudpCommandType::Fragment:
        case RudpCommandType::Unsequenced:
        case RudpCommandType::ReliableUnsequenced:
        case RudpCommandType::ReliableUnsequencedFragment:
            return true;
        default:
            return false;
    }
}

// A fragment must lie inside the message it announces; one that does not can never be joined.
bool fragment_fits(const RudpCommand& fragment) {
    const RudpCommandHeader& h = fragment.header;
    return h.fragment_number < h.fragment_count && h.fragment_offset < h.fragment_total_length &&
           uint64_t{h.fragment_offset} + fragment.payload_size() <= h.fragment_total_length;
}

}  // namespace

void RudpPeer::process_datagram(const RudpDatagramHeader& header, std::vector<RudpCommand>& commands,
                                size_t datagram_size, uint32_t steady_now_ms) {
    if (state == RudpConnectionState::disconnected) {
        if (lingering && header.challenge == connect_id) {
            bytes_in += datagram_size;
            set_clock(steady_now_ms);
            process_lingering(commands, header.sent_time);
        }
        return;
    }
    bytes_in += datagram_size;
    if (header.challenge != connect_id) {
        ++packet_loss_challenge;
        return;
    }
    // Counted only once the challenge matched: a stranger who knows a client's address must not
    // be able to push that client over the limit.
    const uint64_t received = uint64_t{footprint} + datagram_size;
    footprint = static_cast<uint32_t>(std::min<uint64_t>(received, std::numeric_limits<uint32_t>::max()));
    if (footprint >= options.max_payload) {
        log(LogLevel::error, "Peer exceeded maximum buffer memory footprint, disconnecting!");
        end(RudpDisconnectReason::footprint);
        return;
    }
    set_clock(steady_now_ms);
    bool carried_data = false;
    try {
        for (RudpCommand& command : commands) {
            // A Disconnect or a limit earlier in the datagram ends it: later commands find the
            // peer disconnected.
            if (state == RudpConnectionState::disconnected) {
                break;
            }
            if (channel(command.header.channel_id) == nullptr) {
                log_invalid_channel();
                continue;
            }
            carried_data = carried_data || is_data(command.header.type);
            handle_command(std::move(command), header.sent_time);
        }
    } catch (const ProtocolError& e) {
        log(LogLevel::error, fmt::format("Protocol error: {}", e.what()));
    }
    // The running count never falls below what is held; only when it passes the cap is the held
    // memory walked, so a datagram costs no walk over every window.
    if (carried_data && state != RudpConnectionState::disconnected &&
        held_memory_count > options.max_held_bytes) {
        held_memory_count = held_memory();
        if (held_memory_count > options.max_held_bytes) {
            log(LogLevel::error, "Peer exceeded maximum held payload, disconnecting!");
            end(RudpDisconnectReason::held_memory);
        }
    }
}

void RudpPeer::process_lingering(std::vector<RudpCommand>& commands, uint32_t datagram_sent_time) {
    for (const RudpCommand& command : commands) {
        switch (command.header.type) {
            case RudpCommandType::Ack:
            case RudpCommandType::AckUnsequenced:
                handle_ack(command.header);
                break;
            case RudpCommandType::Disconnect:
                // Both sides closed: the remote one wants its ACK and nothing more.
                queue_ack(command.header, datagram_sent_time);
                flush(true, time_origin + now);
                end_lingering(true);
                return;
            default:
                // Data is no longer taken, nor acknowledged.
                break;
        }
    }
    if (resend_list.empty() && !has_queued_reliable()) {
        // Everything before the close has arrived: now the Disconnect, or, once that is
        // acknowledged too, the end.
        if (disconnect_pending_) {
            send_disconnect();
        } else {
            end_lingering(false);
        }
    }
}

void RudpPeer::handle_command(RudpCommand&& command, uint32_t datagram_sent_time) {
    // Whole seconds of the peer clock: the count restarts at each new second, not after a
    // sliding 1000 ms.
    const auto second = static_cast<int32_t>(now / 1000);
    if (second == rate_second) {
        ++rate_count;
    } else {
        rate_second = second;
        rate_count = 1;
    }
    if (rate_count > options.max_commands_per_second) {
        log(LogLevel::warning, "Peer exceeded message rate limit, disconnecting!");
        end(RudpDisconnectReason::rate_limit);
        return;
    }

    const RudpCommandHeader h = command.header;
    if (state == RudpConnectionState::connecting && (is_data(h.type) || h.type == RudpCommandType::Ping)) {
        imply_verify_connect();
    }
    const bool reliable = (h.flags & command_flag_reliable) != 0;
    auto acknowledge = [&] {
        if (reliable) {
            queue_ack(h, datagram_sent_time);
        }
    };

    switch (h.type) {
        case RudpCommandType::Ack:
        case RudpCommandType::AckUnsequenced:
            acknowledge();
            handle_ack(h);
            return;
        case RudpCommandType::VerifyConnect:
            acknowledge();
            handle_verify_connect(command);
            return;
        case RudpCommandType::Disconnect:
            // Queued first, so that the light flush of the disconnect carries it.
            acknowledge();
            handle_disconnect();
            return;
        case RudpCommandType::Reliable:
        case RudpCommandType::Unreliable:
        case RudpCommandType::Unsequenced:
        case RudpCommandType::ReliableUnsequenced:
            // Data that overtakes the ACK of our VerifyConnect is kept and delivered once
            // connected; dropping it after acknowledging it would lose it for good.
            if (connecting_or_connected()) {
                const size_t cost = command.held_memory();
                const ChannelReceive stored = deliver(std::move(command));
                if (stored == ChannelReceive::accepted) {
                    held_memory_count += cost;
                }
                if (stored != ChannelReceive::window_full) {
                    acknowledge();
                }
            }
            return;
        case RudpCommandType::Fragment:
        case RudpCommandType::ReliableUnsequencedFragment: {
            // A fragment outside its own message is not acknowledged: acknowledged and dropped, its
            // message could never complete and the channel would stall; unacknowledged, the
            // sender gives the connection up.
            if (!connecting_or_connected() || !fragment_fits(command)) {
                return;
            }
            const size_t cost = command.held_memory();
            const ChannelReceive stored = deliver(std::move(command));
            if (stored == ChannelReceive::window_full) {
                return;
            }
            acknowledge();
            if (stored == ChannelReceive::accepted) {
                held_memory_count += cost;
                receive_fragment(h);
            }
            return;
        }
        default:
            // Connect, Ping and types without a meaning: only the ACK.
            acknowledge();
            return;
    }
}

ChannelReceive RudpPeer::deliver(RudpCommand&& command) {
    RudpChannel* ch = channel(command.header.channel_id);
    if (ch == nullptr) {
        log_invalid_channel();
        return ChannelReceive::window_full;
    }
    const uint8_t flags = command.header.flags;
    if ((flags & command_flag_reliable) != 0 && (flags & command_flag_unsequenced) != 0) {
        return ch->receive_reliable_unsequenced(std::move(command));
    }
    if ((flags & command_flag_reliable) != 0) {
        const ChannelReceive stored = ch->receive_reliable(std::move(command));
        if (stored == ChannelReceive::window_full) {
            log(LogLevel::error,
                "Receive window `incoming_reliable` is too small! Dropping reliable packet!");
        }
        return stored;
    }
    if (flags == command_flag_unsequenced) {
        return receive_unsequenced(std::move(command)) ? ChannelReceive::accepted : ChannelReceive::refused;
    }
    if (flags == 0) {
        const ChannelReceive stored = ch->receive_unreliable(std::move(command));
        if (stored == ChannelReceive::window_full) {
            log(LogLevel::warning,
                "Receive window `incoming_unreliable` is too small! Dropping unreliable packet!");
        }
        return stored;
    }
    return ChannelReceive::window_full;
}

bool RudpPeer::dispatch_one() {
    if (state != RudpConnectionState::connected) {
        return false;
    }
    return dispatch_next();
}

bool RudpPeer::dispatch_next() {
    for (RudpChannel& ch : channels) {
        if (ch.nothing_deliverable()) {
            continue;
        }
        std::optional<RudpCommand> ready =
            ch.take_deliverable(static_cast<int32_t>(options.unreliable_backlog));
        if (!ready) {
            continue;
        }
        const size_t cost = ready->held_memory();
        held_memory_count -= std::min(held_memory_count, cost);
        // A copy: the handler may replace the callback while it runs.
        auto callback = on_command;
        if (callback) {
            callback(std::move(*ready));
        }
        return true;
    }
    return false;
}

bool RudpPeer::service(uint32_t steady_now_ms) {
    if (state == RudpConnectionState::disconnected) {
        if (lingering) {
            flush(false, steady_now_ms);
        } else if (disconnect_reason == RudpDisconnectReason::remote) {
            // What arrived before the remote side's Disconnect is still its owner's: the refusal a
            // server sends with its close must reach the client. A server lets such a peer go at
            // once, so only a client-side owner services it.
            for (unsigned i = 0; i < options.max_ready_per_service && dispatch_next(); ++i) {
            }
        }
        return true;
    }
    if (service_if_idle(steady_now_ms)) {
        return true;
    }
    deliver_ready(steady_now_ms);
    flush(false, steady_now_ms);
    return true;
}

bool RudpPeer::deliver_ready(uint32_t steady_now_ms) {
    set_clock(steady_now_ms);
    footprint = 0;
    for (unsigned i = 0; i < options.max_ready_per_service; ++i) {
        // dispatch_one re-checks the state: a handler may have disconnected the peer.
        if (!dispatch_one()) {
            return false;
        }
    }
    return true;
}

void RudpPeer::receive_datagram(std::span<const uint8_t> bytes, uint32_t steady_now_ms) {
    RudpDatagram datagram;
    try {
        datagram = decode_datagram(bytes);
    } catch (const CRCError&) {
        ++packet_loss_crc;
        return;
    } catch (const ProtocolError&) {
        return;
    } catch (const std::out_of_range& e) {
        log(LogLevel::error, fmt::format("Failed to decode datagram: Out of range error: {}", e.what()));
        return;
    }
    process_datagram(datagram.header, datagram.commands, bytes.size(), steady_now_ms);
}

}  // namespace tavix::rudp
