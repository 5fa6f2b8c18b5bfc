#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "transport/rudp_protocol.hpp"
#include "transport/rudp_queue.hpp"
#include "transport/rudp_window.hpp"

namespace tavix::rudp {

// Retransmission data of a reliable command; it travels with the command between its channel's
// reliable queue and the peer's resend list, so a resent command keeps its count and deadline.
struct RudpRetransmit {
    uint32_t sent_time = 0;  // peer time of the last transmission
    uint8_t send_count = 0;
    uint32_t rto = 0;       // 0 before the first transmission
    uint32_t deadline = 0;  // first transmission + timeout
};

struct RudpReliableEntry {
    RudpCommand command;
    RudpRetransmit retransmit;
};

enum class ChannelReceive : uint8_t {
    accepted,
    refused,      // duplicate or behind what was delivered: it was stored once
    window_full,  // no room (ahead of the window, or a full queue): not stored
};

enum class Reassembly : uint8_t {
    incomplete,
    complete,      // the message was stored for delivery
    inconsistent,  // the fragments do not form one message; they were discarded
    window_full,   // the message was discarded: its start fell outside the reliable window
};

// One channel of a peer: outgoing queues and counters, and the receive windows that turn what
// arrives into commands delivered in order.
class RudpChannel {
  public:
    // How far ahead of the last in-order reliable unsequenced sequence one may arrive.
    static constexpr uint32_t max_pending_reliable_unsequenced = 1024;
    // Commands ready at once (unsequenced, reliable unsequenced) wait here for the handler; the
    // remote side must not be able to grow it without limit between two services.
    static constexpr size_t max_ready_queue = 1024;

    explicit RudpChannel(uint8_t channel_id) : id(channel_id) {}

    RudpQueue<RudpReliableEntry> reliable_queue;
    RudpQueue<RudpCommand> unreliable_queue;
    RudpWindow<RudpCommand, 512> incoming_reliable;
    RudpWindow<RudpCommand, 256> incoming_unreliable;
    RudpQueue<RudpCommand> ready_queue;
    RudpWindow<RudpCommand, 128> incoming_reliable_unsequenced;
    uint32_t last_reliable_delivered = 0;
    uint32_t last_unreliable_delivered = 0;
    uint32_t outgoing_reliable_seq = 0;
    uint32_t outgoing_unreliable_seq = 0;
    uint32_t outgoing_reliable_unsequenced_seq = 0;
    uint32_t last_reliable_unsequenced = 0;
    std::set<uint32_t> pending_reliable_unsequenced;
    uint8_t id;

    // Reliable sequenced data (types 6 and 8), keyed by its reliable sequence.
    ChannelReceive receive_reliable(RudpCommand&& command);
    // Unreliable data (type 7): delivered only right behind the reliable command it was sent after.
    ChannelReceive receive_unreliable(RudpCommand&& command);
    // Reliable unsequenced data (types 14 and 15): at most once, in arrival order.
    ChannelReceive receive_reliable_unsequenced(RudpCommand&& command);

    // Joins the message of a just-stored fragment once all its pieces are held. The caller has
    // checked the announced total length against its limit.
    Reassembly reassemble(const RudpCommandHeader& fragment);

    // The next command this channel can deliver, in the order: ready queue, unreliable, reliable.
    std::optional<RudpCommand> take_deliverable(int32_t unreliable_backlog);

    // Nothing to deliver, nothing queued to leave, and a reliable window already based where
    // delivery would move it: taking from such a channel finds nothing and changes nothing.
    bool quiet() const {
        return ready_queue.empty() && incoming_unreliable.empty() && incoming_reliable.empty() &&
               incoming_reliable.base() == last_reliable_delivered + 1 && reliable_queue.empty() &&
               unreliable_queue.empty();
    }
    // Only the receive side of `quiet`: `take_deliverable` would find nothing and change nothing.
    bool nothing_deliverable() const {
        return ready_queue.empty() && incoming_unreliable.empty() && incoming_reliable.empty() &&
               incoming_reliable.base() == last_reliable_delivered + 1;
    }

    // Payload bytes held for delivery or reassembly (what the remote side makes us keep).
    size_t held_bytes() const;
    // Memory those held commands take, blocks and command records included.
    size_t held_memory() const;
    // Memory held by the channel's containers beyond the object itself.
    size_t dynamic_bytes() const;

  private:
    std::optional<RudpCommand> take_unreliable(int32_t unreliable_backlog);
    void move_reliable_unsequenced_base();
};

}  // namespace tavix::rudp
