#include "transport/rudp_channel.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavix::rudp {

namespace {

ChannelReceive receive_result(WindowStore stored) {
    switch (stored) {
        case WindowStore::stored:
            return ChannelReceive::accepted;
        case WindowStore::duplicate:
            return ChannelReceive::refused;
        case WindowStore::outside:
            break;
    }
    return ChannelReceive::window_full;
}

bool after(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

// Sums `measure` over the commands a channel holds: its three windows and its ready queue.
template <typename Measure>
size_t sum_held(const RudpChannel& ch, Measure measure) {
    size_t total = 0;
    auto add_window = [&](const auto& window) {
        for (const auto& slot : window.slots()) {
            total += measure(slot.value);
        }
    };
    add_window(ch.incoming_reliable);
    add_window(ch.incoming_unreliable);
    add_window(ch.incoming_reliable_unsequenced);
    for (const auto& command : ch.ready_queue) {
        total += measure(command);
    }
    return total;
}

// Every fragment of the message must be held, agree on the message's shape, sit at its own
// number, and together cover the total length exactly, without gap or overlap: a sender must not
// be able to make us allocate a large buffer with a single small fragment.
template <typename W>
bool fragments_form_message(const W& window, const RudpCommandHeader& first) {
    uint64_t covered = 0;
    for (uint32_t i = 0; i < first.fragment_count; ++i) {
        // The first piece may announce another count than the one that completed the set.
        const RudpCommand* piece = window.find(first.fragment_start_seq + i);
        if (piece == nullptr) {
            return false;
        }
        const RudpCommandHeader& h = piece->header;
        if (h.type != first.type || h.fragment_start_seq != first.fragment_start_seq ||
            h.fragment_count != first.fragment_count ||
            h.fragment_total_length != first.fragment_total_length || h.fragment_number != i ||
            h.fragment_offset != covered) {
            return false;
        }
        covered += piece->payload_size();
    }
    return covered == first.fragment_total_length;
}

template <typename W>
bool holds_all_fragments(const W& window, const RudpCommandHeader& fragment) {
    if (fragment.fragment_count == 0 || fragment.fragment_count > W::size) {
        return false;
    }
    for (uint32_t i = 0; i < fragment.fragment_count; ++i) {
        if (window.find(fragment.fragment_start_seq + i) == nullptr) {
            return false;
        }
    }
    return true;
}

template <typename W>
void discard_fragments(W& window, const RudpCommandHeader& fragment) {
    for (uint32_t i = 0; i < fragment.fragment_count; ++i) {
        window.remove(fragment.fragment_start_seq + i);
    }
}

template <typename W>
RudpCommand join_fragments(W& window, const RudpCommandHeader& fragment) {
    std::vector<uint8_t> message(fragment.fragment_total_length);
    RudpCommandHeader header{};
    for (uint32_t i = 0; i < fragment.fragment_count; ++i) {
        auto piece = window.take(fragment.fragment_start_seq + i);
        if (i == 0) {
            header = piece->header;
        }
        auto bytes = piece->payload();
        if (!bytes.empty()) {
            std::memcpy(message.data() + piece->header.fragment_offset, bytes.data(), bytes.size());
        }
    }
    header.reliable_seq = fragment.fragment_start_seq + fragment.fragment_count - 1;
    RudpCommand joined(header);
    joined.set_payload(std::move(message));
    return joined;
}

}  // namespace

ChannelReceive RudpChannel::receive_reliable(RudpCommand&& command) {
    const uint32_t seq = command.header.reliable_seq;
    if (seq <= last_reliable_delivered) {
        return ChannelReceive::refused;
    }
    incoming_reliable.advance(last_reliable_delivered + 1);
    return receive_result(incoming_reliable.store(seq, std::move(command)));
}

ChannelReceive RudpChannel::receive_unreliable(RudpCommand&& command) {
    const uint32_t reliable = command.header.reliable_seq;
    const uint32_t seq = command.header.unreliable_seq;
    if (reliable < last_reliable_delivered || seq <= last_unreliable_delivered) {
        return ChannelReceive::accepted;  // stale: dropped without complaint
    }
    incoming_unreliable.advance(last_unreliable_delivered + 1);
    return receive_result(incoming_unreliable.store(seq, std::move(command)));
}

// The window of reliable unsequenced fragments keeps every fragment of an incomplete message: its
// base is never past the oldest fragment held, nor past the first sequence still missing. A
// fragment beyond it is refused rather than the window moved on: the fragments it would discard
// were acknowledged, and the sender would never send them again.
void RudpChannel::move_reliable_unsequenced_base() {
    auto& window = incoming_reliable_unsequenced;
    uint32_t target = last_reliable_unsequenced + 1;
    if (!window.empty() && after(target, window.slots().front().seq)) {
        target = window.slots().front().seq;
    }
    if (after(target, window.base())) {
        window.advance(target);
    }
}

ChannelReceive RudpChannel::receive_reliable_unsequenced(RudpCommand&& command) {
    const uint32_t seq = command.header.reliable_seq;
    move_reliable_unsequenced_base();
    if (seq <= last_reliable_unsequenced || pending_reliable_unsequenced.contains(seq)) {
        return ChannelReceive::refused;
    }
    // Bounds the out-of-order set and the ready queue. Not stored means not acknowledged, so the
    // sender keeps it and resends it once there is room.
    if (seq - last_reliable_unsequenced > max_pending_reliable_unsequenced) {
        return ChannelReceive::window_full;
    }
    const bool fragment = command.header.type == RudpCommandType::ReliableUnsequencedFragment;
    if (fragment) {
        const WindowStore stored = incoming_reliable_unsequenced.store(seq, std::move(command));
        if (stored != WindowStore::stored) {
            return receive_result(stored);
        }
    } else if (ready_queue.size() >= max_ready_queue) {
        return ChannelReceive::window_full;
    }
    // Recorded only once the command is kept, so a refused fragment can be accepted when resent.
    if (seq == last_reliable_unsequenced + 1) {
        last_reliable_unsequenced = seq;
    } else {
        pending_reliable_unsequenced.insert(seq);
    }
    while (!pending_reliable_unsequenced.empty() &&
           *pending_reliable_unsequenced.begin() == last_reliable_unsequenced + 1) {
        last_reliable_unsequenced = *pending_reliable_unsequenced.begin();
        pending_reliable_unsequenced.erase(pending_reliable_unsequenced.begin());
    }
    if (!fragment) {
        ready_queue.push_back(std::move(command));
    }
    return ChannelReceive::accepted;
}

Reassembly RudpChannel::reassemble(const RudpCommandHeader& fragment) {
    const bool unsequenced = fragment.type == RudpCommandType::ReliableUnsequencedFragment;
    auto attempt = [&](auto& window) -> std::optional<RudpCommand> {
        const RudpCommand* first = window.find(fragment.fragment_start_seq);
        if (first != nullptr && first->header.type != fragment.type) {
            // The message was joined already and waits for delivery: this is a resent piece.
            window.remove(fragment.reliable_seq);
            return std::nullopt;
        }
        if (!holds_all_fragments(window, fragment)) {
            return std::nullopt;
        }
        if (!fragments_form_message(window, first->header)) {
            discard_fragments(window, fragment);
            return RudpCommand();  // empty header type marks the failure
        }
        return join_fragments(window, fragment);
    };
    std::optional<RudpCommand> message =
        unsequenced ? attempt(incoming_reliable_unsequenced) : attempt(incoming_reliable);
    if (!message) {
        return Reassembly::incomplete;
    }
    if (message->header.type != fragment.type) {
        return Reassembly::inconsistent;
    }
    if (unsequenced) {
        message->header.type = RudpCommandType::ReliableUnsequenced;
        message->header.flags = command_flag_reliable | command_flag_unsequenced;
        ready_queue.push_back(std::move(*message));
        return Reassembly::complete;
    }
    message->header.type = RudpCommandType::Reliable;
    message->header.flags = command_flag_reliable;
    incoming_reliable.advance(last_reliable_delivered + 1);
    if (incoming_reliable.store(fragment.fragment_start_seq, std::move(*message), true) ==
        WindowStore::outside) {
        return Reassembly::window_full;
    }
    return Reassembly::complete;
}

std::optional<RudpCommand> RudpChannel::take_unreliable(int32_t unreliable_backlog) {
    auto& window = incoming_unreliable;
    window.advance(last_unreliable_delivered + 1);
    if (unreliable_backlog > 0) {
        while (window.count() > static_cast<size_t>(unreliable_backlog)) {
            window.erase_at(0);
        }
    }
    for (size_t i = 0; i < window.slots().size();) {
        const uint32_t reliable = window.slots()[i].value.header.reliable_seq;
        if (reliable < last_reliable_delivered) {
            window.erase_at(i);
            continue;
        }
        if (reliable == last_reliable_delivered) {
            const uint32_t seq = window.slots()[i].seq;
            RudpCommand out = std::move(window.value_at(i));
            window.erase_at(i);
            last_unreliable_delivered = seq;
            window.advance(seq + 1);
            return out;
        }
        ++i;
    }
    return std::nullopt;
}

std::optional<RudpCommand> RudpChannel::take_deliverable(int32_t unreliable_backlog) {
    if (!ready_queue.empty()) {
        return ready_queue.take_front();
    }
    if (!incoming_unreliable.empty()) {
        if (auto out = take_unreliable(unreliable_backlog)) {
            return out;
        }
    }
    incoming_reliable.advance(last_reliable_delivered + 1);
    const uint32_t next = last_reliable_delivered + 1;
    const RudpCommand* held = incoming_reliable.find(next);
    if (held == nullptr || held->header.type == RudpCommandType::Fragment ||
        held->header.type == RudpCommandType::ReliableUnsequencedFragment) {
        return std::nullopt;
    }
    RudpCommand out = std::move(*incoming_reliable.take(next));
    last_reliable_delivered = out.header.reliable_seq;
    incoming_reliable.advance(last_reliable_delivered + 1);
    return out;
}

size_t RudpChannel::held_bytes() const {
    return sum_held(*this, [](const RudpCommand& c) { return c.payload_size(); });
}

size_t RudpChannel::held_memory() const {
    return sum_held(*this, [](const RudpCommand& c) { return c.held_memory(); });
}

size_t RudpChannel::dynamic_bytes() const {
    return reliable_queue.capacity_bytes() + unreliable_queue.capacity_bytes() +
           incoming_reliable.capacity_bytes() + incoming_unreliable.capacity_bytes() +
           ready_queue.capacity_bytes() + incoming_reliable_unsequenced.capacity_bytes() +
           pending_reliable_unsequenced.size() * (sizeof(uint32_t) + 4 * sizeof(void*));
}

}  // namespace tavix::rudp
