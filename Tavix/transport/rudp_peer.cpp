#include "transport/rudp_peer.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "transport/packet_builder.hpp"

namespace tavix::rudp {

namespace {

// One generator for all peers, seeded once from the system's random source.
std::mt19937& peer_generator() {
    static std::mt19937 generator(std::random_device{}());
    return generator;
}

// An idle connection must not keep the peak storage of a past burst.
template <typename V>
void release_if_large(V& list) {
    if (list.empty() && list.capacity() > 16) {
        V().swap(list);
    }
}

bool later(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

bool is_unsequenced_reliable(const RudpCommandHeader& h) {
    return h.flags == (command_flag_reliable | command_flag_unsequenced) ||
           h.type == RudpCommandType::ReliableUnsequenced ||
           h.type == RudpCommandType::ReliableUnsequencedFragment;
}

uint32_t clamp_rto(int64_t rto_ms) {
    return static_cast<uint32_t>(std::clamp<int64_t>(rto_ms, k_min_rto_ms, k_max_rto_ms));
}

// What to do after an add while a datagram is being filled.
enum class Step : uint8_t { next, leave, full };

Step step_after(PacketBuilder::AddResult result, const RudpCommand& command, int& skips) {
    switch (result) {
        case PacketBuilder::AddResult::Added:
            skips = 0;
            return Step::next;
        case PacketBuilder::AddResult::Full:
            return Step::full;
        case PacketBuilder::AddResult::NoRoom:
            // A small command that does not fit means the datagram is as good as full; a large
            // one may leave room for smaller ones, but only a few times.
            if (command.wire_size() < 16 || ++skips >= 4) {
                return Step::full;
            }
            return Step::leave;
        case PacketBuilder::AddResult::NeverFits:
            break;
    }
    return Step::leave;
}

}  // namespace

uint32_t steady_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<uint32_t>(ms.count());
}

RudpPeer::RudpPeer(const RudpOptions& peer_options) : options(peer_options) {
    time_origin = options.time_base != 0 ? options.time_base : steady_ms();
    connect_id = std::uniform_int_distribution<uint32_t>(0, 0xFFFFFFFFu)(peer_generator());
    // The remote side chooses the channel count; what it costs must stay ours to bound.
    options.channel_count = std::min(options.channel_count, options.max_channel_count);
    channels.reserve(size_t{options.channel_count} + 1);
    for (unsigned id = 0; id < options.channel_count; ++id) {
        channels.emplace_back(static_cast<uint8_t>(id));
    }
    channels.emplace_back(k_system_channel);
    options.mtu = clamp_mtu(options.mtu);
}

RudpPeer::~RudpPeer() {
    if (pending_datagrams > 0 && socket != nullptr) {
        socket->forget(*this);
    }
}

void RudpPeer::datagram_sent(size_t bytes) {
    pending_datagrams -= std::min<uint32_t>(pending_datagrams, 1);
    bytes_out += bytes;
    send_failures = 0;
}

void RudpPeer::datagram_failed(std::span<const uint8_t> datagram, bool count_failure) {
    pending_datagrams -= std::min<uint32_t>(pending_datagrams, 1);
    // Our own bytes, so they decode; what a failed send keeps (ACKs, resends and reliable
    // commands) goes back to the retry list, the rest is lost as with any failed send.
    RudpDatagram sent;
    if (decode_datagram_into(datagram, sent) == nullptr) {
        for (RudpCommand& command : sent.commands) {
            const bool ack = command.header.type == RudpCommandType::Ack ||
                             command.header.type == RudpCommandType::AckUnsequenced;
            if (ack || (command.header.flags & command_flag_reliable) != 0) {
                retry_list.push_back(std::move(command));
            }
        }
    }
    wake();
    if (count_failure && ++send_failures >= options.max_send_failures &&
        state != RudpConnectionState::disconnected) {
        log(LogLevel::error, "Sending to peer keeps failing, disconnecting!");
        end(RudpDisconnectReason::send_failures);
    }
}

void RudpPeer::set_state(RudpConnectionState new_state) {
    state = new_state;
    // A closed connection must be found by its owner to be removed; any other change may come with
    // work (an owner's disconnect queues a Disconnect).
    wake();
    // A copy: the callback may replace itself while it runs.
    auto callback = on_state_change;
    if (callback) {
        callback(new_state);
    }
}

void RudpPeer::log(LogLevel level, std::string_view text) {
    auto callback = on_log;
    if (callback) {
        callback(level, text);
    }
}

void RudpPeer::log_invalid_channel() {
    if (invalid_channel_logged && now - invalid_channel_logged_ms < 1000) {
        return;
    }
    invalid_channel_logged = true;
    invalid_channel_logged_ms = now;
    log(LogLevel::warning, "Dropping command from client on invalid channel id");
}

RudpChannel* RudpPeer::channel(uint8_t id) {
    if (id == k_system_channel) {
        return &channels.back();
    }
    return id < options.channel_count ? &channels[id] : nullptr;
}

size_t RudpPeer::current_fragment_size() {
    if (fragment_size.mtu != options.mtu) {
        fragment_size = {size_t{options.mtu} - k_fragment_overhead, options.mtu};
    }
    return fragment_size.size;
}

void RudpPeer::queue_control(RudpCommandType type, std::span<const uint8_t> payload) {
    RudpCommandHeader h;
    h.type = type;
    h.channel_id = k_system_channel;
    h.flags = command_flag_reliable;
    h.header_byte3 = default_header_byte3;
    queue_command(RudpCommand(h, payload));
}

void RudpPeer::accept(DatagramSink& sink, const RudpEndpoint& remote_endpoint, uint16_t id,
                      uint32_t challenge, uint32_t steady_now_ms) {
    socket = &sink;
    remote = remote_endpoint;
    peer_id = id;
    connect_id = challenge;
    socket->set_non_blocking(true);
    set_clock(steady_now_ms);
    if (state != RudpConnectionState::connecting) {
        set_state(RudpConnectionState::connecting);
    }
    auto payload = make_verify_connect_payload(peer_id);
    queue_control(RudpCommandType::VerifyConnect, payload);
    flush(false, steady_now_ms);
}

bool RudpPeer::connect(DatagramSink& sink, uint32_t steady_now_ms) {
    if (state != RudpConnectionState::disconnected) {
        return false;
    }
    socket = &sink;
    remote = RudpEndpoint{};
    set_clock(steady_now_ms);
    set_state(RudpConnectionState::connecting);
    auto payload = make_connect_payload(options.mtu, options.channel_count);
    queue_control(RudpCommandType::Connect, payload);
    flush(false, steady_now_ms);
    return true;
}

bool RudpPeer::connect(DatagramSink& sink, const std::string& host, uint16_t port, uint32_t steady_now_ms) {
    if (state != RudpConnectionState::disconnected || !sink.connect(host, port)) {
        return false;
    }
    sink.set_non_blocking(true);
    return connect(sink, steady_now_ms);
}

bool RudpPeer::send(std::span<const uint8_t> payload, const RudpSendOptions& send_options) {
    if (state != RudpConnectionState::connected || send_options.channel_id >= options.channel_count) {
        return false;
    }
    if (payload.size() > options.max_payload) {
        log(LogLevel::error, "Payload size exceeds limit");
        return false;
    }
    wake();
    RudpChannel& ch = channels[send_options.channel_id];
    const auto delivery = static_cast<uint32_t>(send_options.delivery);
    const size_t fragment = current_fragment_size();
    RudpCommandHeader h;
    h.channel_id = send_options.channel_id;
    h.header_byte3 = default_header_byte3;

    if (payload.size() > fragment) {
        const bool unsequenced = delivery == 2 || delivery == 3;
        h.type = unsequenced ? RudpCommandType::ReliableUnsequencedFragment : RudpCommandType::Fragment;
        h.flags = unsequenced ? (command_flag_reliable | command_flag_unsequenced) : command_flag_reliable;
        const uint32_t count = static_cast<uint32_t>((payload.size() + fragment - 1) / fragment);
        h.fragment_start_seq =
            (unsequenced ? ch.outgoing_reliable_unsequenced_seq : ch.outgoing_reliable_seq) + 1;
        h.fragment_count = count;
        h.fragment_total_length = static_cast<uint32_t>(payload.size());
        for (uint32_t i = 0; i < count; ++i) {
            const size_t offset = size_t{i} * fragment;
            h.fragment_number = i;
            h.fragment_offset = static_cast<uint32_t>(offset);
            queue_command(
                RudpCommand(h, payload.subspan(offset, std::min(fragment, payload.size() - offset))));
        }
        return true;
    }

    switch (delivery) {
        case 1:
        case 3:
            h.type = delivery == 1 ? RudpCommandType::Reliable : RudpCommandType::ReliableUnsequenced;
            h.flags =
                delivery == 1 ? command_flag_reliable : (command_flag_reliable | command_flag_unsequenced);
            queue_command(RudpCommand(h, payload));
            return true;
        case 2:
            h.type = RudpCommandType::Unsequenced;
            h.flags = command_flag_unsequenced;
            h.unsequenced_group = ++outgoing_unsequenced_group;
            ch.unreliable_queue.emplace_back(h, payload);
            return true;
        default:
            h.type = RudpCommandType::Unreliable;
            h.flags = 0;
            h.reliable_seq = ch.outgoing_reliable_seq;
            h.unreliable_seq = ++ch.outgoing_unreliable_seq;
            ch.unreliable_queue.emplace_back(h, payload);
            return true;
    }
}

void RudpPeer::queue_command(RudpCommand command, const RudpRetransmit& retransmit) {
    RudpChannel* ch = channel(command.header.channel_id);
    if (ch == nullptr) {
        ch = &channels.back();
    }
    if (command.header.reliable_seq == 0) {
        uint32_t& counter = (command.header.flags & command_flag_unsequenced)
                                ? ch->outgoing_reliable_unsequenced_seq
                                : ch->outgoing_reliable_seq;
        command.header.reliable_seq = ++counter;
    }
    ch->reliable_queue.push_back({std::move(command), retransmit});
    wake();
}

void RudpPeer::end(RudpDisconnectReason reason) {
    if (disconnect_reason == RudpDisconnectReason::none && state != RudpConnectionState::disconnected) {
        disconnect_reason = reason;
    }
    end_lingering(true);
    disconnect(true);
}

void RudpPeer::end_lingering(bool drop) {
    if (!lingering) {
        return;
    }
    if (drop) {
        resend_list.clear();
        for (RudpChannel& ch : channels) {
            ch.reliable_queue.clear();
        }
    }
    // Copies of commands acknowledged since a failed send; ACKs still owed went with the last flush.
    retry_list.clear();
    lingering = false;
    disconnect_pending_ = false;
    next_resend_check = 0;
    // Its server finds it finished at the next round and lets it go.
    wake();
}

void RudpPeer::disconnect(bool now_only) {
    if (state == RudpConnectionState::disconnected || state == RudpConnectionState::disconnecting) {
        return;
    }
    if (disconnect_reason == RudpDisconnectReason::none) {
        disconnect_reason = RudpDisconnectReason::local;
    }
    set_state(RudpConnectionState::disconnecting);
    if (now_only) {
        queue_control(RudpCommandType::Disconnect, {});  // never sent
        set_state(RudpConnectionState::disconnected);
        return;
    }
    // What is queued leaves first and is retransmitted until acknowledged; only then the
    // Disconnect: sent with it, the Disconnect could reach the remote side while an answer before
    // it is still missing there, and once closed the remote side takes nothing more. A give-up
    // inside this flush leaves nothing to linger for.
    close_given_up_ = false;
    flush(false, time_origin + now);
    if (!close_given_up_) {
        lingering = true;
        if (resend_list.empty() && !has_queued_reliable()) {
            send_disconnect();
        } else {
            disconnect_pending_ = true;
        }
    }
    set_state(RudpConnectionState::disconnected);
}

void RudpPeer::send_disconnect() {
    disconnect_pending_ = false;
    queue_control(RudpCommandType::Disconnect, {});
    flush(false, time_origin + now);
}

void RudpPeer::handle_disconnect() {
    flush(true, time_origin + now);
    if (state != RudpConnectionState::disconnected) {
        if (disconnect_reason == RudpDisconnectReason::none) {
            disconnect_reason = RudpDisconnectReason::remote;
        }
        set_state(RudpConnectionState::disconnected);
    }
}

void RudpPeer::handle_verify_connect(const RudpCommand& verify) {
    auto payload = verify.payload();
    if (state != RudpConnectionState::connecting || payload.size() < 2) {
        return;
    }
    if (peer_id >= 0xFFFE) {
        peer_id = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
    }
    set_state(RudpConnectionState::connected);
}

void RudpPeer::queue_ack(const RudpCommandHeader& received, uint32_t datagram_sent_time) {
    acks.push_back(make_ack(received, datagram_sent_time));
}

void RudpPeer::update_rtt(int32_t sample) {
    if (sample < 0) {
        return;
    }
    // In 64 bits and clamped: the sample comes from an echo the remote side controls.
    int64_t smoothed = int64_t{rtt} + (int64_t{sample} - rtt) / 8;
    smoothed = std::clamp<int64_t>(smoothed, 0, k_max_rtt_ms);
    int64_t deviation = int64_t{sample} - smoothed;
    int64_t variance = int64_t{rtt_var} - rtt_var / 4 + (deviation < 0 ? -deviation : deviation) / 4;
    rtt = static_cast<int32_t>(smoothed);
    rtt_var = static_cast<int32_t>(std::clamp<int64_t>(variance, 0, k_max_rtt_ms));
}

std::optional<RudpReliableEntry> RudpPeer::take_acked(uint32_t acked_seq, uint8_t channel_id,
                                                      bool unsequenced) {
    auto it = std::find_if(resend_list.begin(), resend_list.end(), [&](const RudpReliableEntry& e) {
        const auto& h = e.command.header;
        return h.reliable_seq == acked_seq && h.channel_id == channel_id &&
               is_unsequenced_reliable(h) == unsequenced;
    });
    if (it == resend_list.end()) {
        return std::nullopt;
    }
    std::optional<RudpReliableEntry> out(std::move(*it));
    resend_list.erase(it);
    if (resend_list.empty()) {
        next_resend_check = 0;
    } else {
        next_resend_check = now + k_resend_check_interval_ms;
    }
    return out;
}

void RudpPeer::handle_ack(const RudpCommandHeader& ack) {
    last_ack_time = now;
    const int64_t four_rtt = int64_t{rtt} * 4;
    int64_t sample = static_cast<int32_t>(now - ack.acked_sent_time);
    if (sample < 0 || sample >= four_rtt) {
        sample = four_rtt;
    }
    rtt_sample = static_cast<int32_t>(sample);
    auto entry = take_acked(ack.acked_seq, ack.channel_id, ack.type == RudpCommandType::AckUnsequenced);
    if (!entry) {
        return;
    }
    // The first measured round trip replaces the initial guess (the ACK of our Connect or
    // VerifyConnect, or of the first command after a handshake its traffic completed): smoothed
    // from 200 ms, the estimate would take some twenty round trips to come down, and until then a
    // command gets only four sends before its deadline.
    if (!rtt_measured) {
        rtt = rtt_sample;
        rtt_measured = true;
    } else {
        update_rtt(rtt_sample);
    }
    if (entry->command.header.type == RudpCommandType::VerifyConnect &&
        state == RudpConnectionState::connecting) {
        set_state(RudpConnectionState::connected);
    }
}

void RudpPeer::imply_verify_connect() {
    auto is_verify = [](const RudpReliableEntry& e) {
        return e.command.header.type == RudpCommandType::VerifyConnect;
    };
    bool found = false;
    if (auto it = std::find_if(resend_list.begin(), resend_list.end(), is_verify); it != resend_list.end()) {
        resend_list.erase(it);
        next_resend_check = resend_list.empty() ? 0 : now + k_resend_check_interval_ms;
        found = true;
    }
    RudpQueue<RudpReliableEntry>& queued = channels.back().reliable_queue;
    if (std::any_of(queued.begin(), queued.end(), is_verify)) {
        RudpQueue<RudpReliableEntry> kept;
        while (!queued.empty()) {
            RudpReliableEntry e = queued.take_front();
            if (!is_verify(e)) {
                kept.push_back(std::move(e));
            }
        }
        queued = std::move(kept);
        found = true;
    }
    if (found) {
        set_state(RudpConnectionState::connected);
    }
}

void RudpPeer::schedule_resend(RudpReliableEntry entry) {
    RudpRetransmit& r = entry.retransmit;
    r.sent_time = now;
    if (r.send_count < 0xFF) {
        ++r.send_count;
    }
    if (r.rto == 0) {
        r.rto = clamp_rto(int64_t{rtt} + 4 * int64_t{rtt_var});
        r.deadline = now + options.timeout;
    } else if (r.send_count > options.backoff_after + 1) {
        r.rto = clamp_rto(int64_t{r.rto} * 2);
    }
    if (resend_list.empty()) {
        const uint32_t due = now + r.rto;
        if (next_resend_check == 0 || later(next_resend_check, due)) {
            next_resend_check = due;
        }
    }
    resend_list.push_back(std::move(entry));
}

void RudpPeer::give_up(const RudpReliableEntry& entry) {
    // Inside disconnect's own flush the connection is closing already: ending that flush is all
    // that is left to do. Going stale again would report the close twice, and an owner that
    // disconnects on stale would recurse without end.
    if (state == RudpConnectionState::disconnecting || lingering) {
        // Nothing of the closing connection is worth sending any more.
        close_given_up_ = true;
        lingering = true;
        end_lingering(true);
        return;
    }
    const RudpRetransmit& r = entry.retransmit;
    const RudpCommandHeader& h = entry.command.header;
    const bool limit = r.send_count > options.max_retransmits;
    if (disconnect_reason == RudpDisconnectReason::none) {
        disconnect_reason = limit ? RudpDisconnectReason::retransmit_limit : RudpDisconnectReason::timeout;
    }
    // Once per connection: what was given up and what the round-trip estimate was then.
    const uint32_t first_sent = r.deadline - options.timeout;
    log(LogLevel::info,
        fmt::format("Giving up on reliable command (type {}, channel {}, sequence {}): {} "
                    "sends in {} ms unacknowledged, {}; rtt {} ms, variance {} ms, "
                    "retransmission timeout {} ms",
                    static_cast<int>(h.type), h.channel_id, h.reliable_seq, r.send_count, now - first_sent,
                    disconnect_reason_text(disconnect_reason), rtt, rtt_var, r.rto));
    if (state != RudpConnectionState::stale) {
        set_state(RudpConnectionState::stale);
    }
    disconnect(true);
}

bool RudpPeer::check_resends() {
    if (resend_list.empty() || !later(now, next_resend_check)) {
        return true;
    }
    auto due = [&](const RudpReliableEntry& e) {
        return e.retransmit.rto != 0 &&
               int64_t{static_cast<int32_t>(now - e.retransmit.sent_time)} > e.retransmit.rto;
    };
    for (const auto& e : resend_list) {
        if (due(e) &&
            (e.retransmit.send_count > options.max_retransmits || later(now, e.retransmit.deadline))) {
            give_up(e);
            return false;
        }
    }
    auto keep = std::stable_partition(resend_list.begin(), resend_list.end(),
                                      [&](const RudpReliableEntry& e) { return !due(e); });
    for (auto it = keep; it != resend_list.end(); ++it) {
        RudpChannel* ch = channel(it->command.header.channel_id);
        (ch != nullptr ? ch : &channels.back())->reliable_queue.push_back(std::move(*it));
    }
    resend_list.erase(keep, resend_list.end());
    next_resend_check = resend_list.empty() ? 0 : now + k_resend_check_interval_ms;
    return true;
}

bool RudpPeer::has_queued_reliable() const {
    return std::any_of(channels.begin(), channels.end(),
                       [](const RudpChannel& ch) { return !ch.reliable_queue.empty(); });
}

// Without the channel walk: the silence is tested first, as it rules out a ping on most calls.
bool RudpPeer::ping_due() const {
    return state == RudpConnectionState::connected && static_cast<int32_t>(options.ping_interval) > 0 &&
           static_cast<int32_t>(now - last_ack_time) > static_cast<int32_t>(options.ping_interval) &&
           resend_list.empty();
}

void RudpPeer::check_ping() {
    if (ping_due() && !has_queued_reliable()) {
        queue_control(RudpCommandType::Ping, {});
    }
}

bool RudpPeer::flush(bool light, uint32_t steady_now_ms) {
    // Nothing leaves a closed connection but what it lingers for: a Disconnect queued by
    // disconnect(now) must stay unsent. The state is looked at first: a closed peer may outlive
    // the server whose socket it held.
    if (finished() || socket == nullptr || !socket->is_open()) {
        return true;
    }
    set_clock(steady_now_ms);
    if (light) {
        last_light_flush = now;
    } else {
        last_flush = now;
        if (!resend_list.empty() && !check_resends()) {
            return true;
        }
        check_ping();
    }
    // An idle connection is the common case: nothing to send costs no datagram assembly.
    if (acks.empty() && retry_list.empty() && (light || !has_queued_commands())) {
        return true;
    }
    while (send_one_datagram(light)) {
    }
    return true;
}

bool RudpPeer::service_if_idle(uint32_t steady_now_ms) {
    if (state == RudpConnectionState::disconnected || !acks.empty() || !retry_list.empty()) {
        return false;
    }
    const uint32_t peer_now = steady_now_ms - time_origin;
    if (!resend_list.empty() && later(peer_now, next_resend_check)) {
        return false;
    }
    // The ping test reads the clock this service takes.
    const uint32_t previous_now = now;
    now = peer_now;
    if (ping_due() ||
        !std::all_of(channels.begin(), channels.end(), [](const RudpChannel& ch) { return ch.quiet(); })) {
        now = previous_now;
        return false;
    }
    // What service() leaves behind when it finds nothing to do.
    footprint = 0;
    if (socket != nullptr && socket->is_open()) {
        last_flush = now;
    }
    return true;
}

bool RudpPeer::has_work() const {
    if (finished()) {
        return false;
    }
    return !acks.empty() || !retry_list.empty() ||
           !std::all_of(channels.begin(), channels.end(), [](const RudpChannel& ch) { return ch.quiet(); });
}

std::optional<uint32_t> RudpPeer::next_deadline_ms() const {
    if (finished()) {
        return std::nullopt;
    }
    // Both checks fire once the peer clock is past their time, one millisecond after it.
    if (!resend_list.empty()) {
        return time_origin + next_resend_check + 1;
    }
    if (state == RudpConnectionState::connected && static_cast<int32_t>(options.ping_interval) > 0) {
        return time_origin + last_ack_time + options.ping_interval + 1;
    }
    return std::nullopt;
}

bool RudpPeer::has_queued_commands() const {
    return std::any_of(channels.begin(), channels.end(), [](const RudpChannel& ch) {
        return !ch.reliable_queue.empty() || !ch.unreliable_queue.empty();
    });
}

bool RudpPeer::send_one_datagram(bool light) {
    // One builder kept per thread; a send made from inside another's (a callback of a failing
    // send that flushes another peer) builds its own.
    thread_local PacketBuilder reusable(options.mtu);
    thread_local bool kept_in_use = false;
    // On the heap: an optional builder here would have the compiler clear its 16 KB of stack
    // storage on every call, and a nested send is rare.
    std::unique_ptr<PacketBuilder> own;
    PacketBuilder* chosen = &reusable;
    if (kept_in_use) {
        own = std::make_unique<PacketBuilder>(options.mtu, options.use_crc != 0);
        chosen = own.get();
    } else {
        reusable.reset(options.mtu, options.use_crc != 0);
    }
    // Released on the way out: the kept builder must not hold the copied payloads' blocks.
    struct InUse {
        bool& flag;
        bool was;
        PacketBuilder& builder;
        ~InUse() {
            if (!was) {
                builder.reset(builder.capacity(), false);
            }
            flag = was;
        }
    } in_use{kept_in_use, kept_in_use, reusable};
    kept_in_use = true;
    PacketBuilder& builder = *chosen;
    int skips = 0;
    bool full = false;
    std::vector<bool> consumed(retry_list.size(), false);

    // Pass 1 takes only the ACKs among the retries, pass 3 every retry not yet consumed.
    auto retry_pass = [&](bool acks_only) {
        for (size_t i = 0; i < retry_list.size(); ++i) {
            if (consumed[i] || (acks_only && retry_list[i].header.type != RudpCommandType::Ack)) {
                continue;
            }
            Step step = step_after(builder.add(retry_list[i], true), retry_list[i], skips);
            if (step != Step::next) {
                full = full || step == Step::full;
                return;
            }
            consumed[i] = true;
        }
    };

    retry_pass(true);
    while (!acks.empty()) {
        Step step = step_after(builder.add(acks.front(), true), acks.front(), skips);
        if (step != Step::next) {
            full = full || step == Step::full;
            break;
        }
        acks.pop_front();
    }
    retry_pass(false);

    if (!light && !full) {
        for (RudpChannel& ch : channels) {
            while (!ch.reliable_queue.empty()) {
                RudpReliableEntry& entry = ch.reliable_queue.front();
                Step step = step_after(builder.add(entry.command, true), entry.command, skips);
                if (step != Step::next) {
                    full = step == Step::full;
                    break;
                }
                schedule_resend(ch.reliable_queue.take_front());
            }
            if (full) {
                break;
            }
            while (!ch.unreliable_queue.empty()) {
                Step step = step_after(builder.add(ch.unreliable_queue.front(), false),
                                       ch.unreliable_queue.front(), skips);
                if (step != Step::next) {
                    full = step == Step::full;
                    break;
                }
                ch.unreliable_queue.pop_front();
            }
            if (full) {
                break;
            }
        }
    }

    if (builder.empty()) {
        return false;
    }
    auto packet = builder.finalize(peer_id, options.use_crc != 0 ? datagram_flag_crc : 0, now, connect_id);
    const SinkSend outcome = socket->send_for(*this, packet.entries.first(packet.entry_count), remote);
    const bool sent = outcome != SinkSend::failed;

    // Every consumed retry left in this datagram; keeping one that was sent would send it again
    // with every following datagram.
    size_t kept = 0;
    for (size_t i = 0; i < retry_list.size(); ++i) {
        if (i >= consumed.size() || !consumed[i]) {
            if (kept != i) {
                retry_list[kept] = std::move(retry_list[i]);
            }
            ++kept;
        }
    }
    retry_list.resize(kept);
    release_if_large(retry_list);

    if (outcome == SinkSend::queued) {
        // Its outcome comes with the batch (datagram_sent or datagram_failed).
        ++pending_datagrams;
        return true;
    }
    if (sent) {
        bytes_out += packet.total_bytes;
        send_failures = 0;
        return true;
    }
    // Nothing tracked is lost: it goes out with a later datagram. The rest waits for the next
    // flush, and a socket that keeps failing ends the connection instead of being retried forever.
    builder.tracked_commands(retry_list);
    if (++send_failures >= options.max_send_failures) {
        log(LogLevel::error, "Sending to peer keeps failing, disconnecting!");
        end(RudpDisconnectReason::send_failures);
    }
    return false;
}

bool RudpPeer::receive_unsequenced(RudpCommand&& command) {
    RudpChannel* ch = channel(command.header.channel_id);
    if (ch == nullptr || ch->ready_queue.size() >= RudpChannel::max_ready_queue) {
        return false;
    }
    const uint32_t group = command.header.unsequenced_group;
    if (uint64_t{group} >= uint64_t{unsequenced_base} + unsequenced_window.size()) {
        unsequenced_base = group & ~uint32_t{127};
        unsequenced_window.reset();
    } else if (group < unsequenced_base || unsequenced_window.test(group - unsequenced_base)) {
        return false;
    }
    unsequenced_window.set(group - unsequenced_base);
    ch->ready_queue.push_back(std::move(command));
    return true;
}

void RudpPeer::receive_fragment(const RudpCommandHeader& fragment) {
    if (fragment.fragment_total_length > options.max_payload) {
        log(LogLevel::error, "Incoming fragmented payload exceeds size limit, disconnecting!");
        end(RudpDisconnectReason::bad_fragment);
        return;
    }
    RudpChannel* ch = channel(fragment.channel_id);
    if (ch == nullptr) {
        return;
    }
    switch (ch->reassemble(fragment)) {
        case Reassembly::incomplete:
            return;
        case Reassembly::complete:
            // The pieces became one message: counted afresh, once per message.
            held_memory_count = held_memory();
            return;
        case Reassembly::window_full:
            log(LogLevel::error,
                "Receive window `incoming_reliable` is too small! Dropping reliable packet!");
            return;
        case Reassembly::inconsistent:
            // Its sequences were acknowledged, so the stream cannot recover: end the connection.
            log(LogLevel::error, "Fragment exceeds destination buffer");
            end(RudpDisconnectReason::bad_fragment);
            return;
    }
}

void RudpPeer::rebase_clock(uint32_t new_time_origin) {
    const uint32_t shift = time_origin - new_time_origin;  // added to every stored peer time
    auto move = [&](uint32_t& t) { t += shift; };
    move(now);
    if (next_resend_check != 0) {
        move(next_resend_check);
    }
    move(last_ack_time);
    move(last_light_flush);
    move(last_flush);
    for (auto& e : resend_list) {
        move(e.retransmit.sent_time);
        move(e.retransmit.deadline);
    }
    for (auto& ch : channels) {
        for (auto& e : ch.reliable_queue) {
            if (e.retransmit.rto != 0) {
                move(e.retransmit.sent_time);
                move(e.retransmit.deadline);
            }
        }
    }
    rate_second = static_cast<int32_t>(now / 1000);
    time_origin = new_time_origin;
}

bool RudpPeer::send_raw(std::span<const uint8_t> bytes) {
    if (state == RudpConnectionState::disconnected || socket == nullptr || !socket->is_open()) {
        return false;
    }
    std::span<const uint8_t> pieces[] = {bytes};
    return socket->send_buffers(pieces, remote);
}

size_t RudpPeer::held_bytes() const {
    size_t total = 0;
    for (const auto& ch : channels) {
        total += ch.held_bytes();
    }
    return total;
}

size_t RudpPeer::held_memory() const {
    size_t total = 0;
    for (const auto& ch : channels) {
        total += ch.held_memory();
    }
    return total;
}

size_t RudpPeer::dynamic_bytes() const {
    size_t total = acks.capacity_bytes() + resend_list.capacity_bytes() +
                   channels.capacity() * sizeof(RudpChannel) + retry_list.capacity() * sizeof(RudpCommand);
    for (const auto& ch : channels) {
        total += ch.dynamic_bytes();
    }
    return total;
}

}  // namespace tavix::rudp
