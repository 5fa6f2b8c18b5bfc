#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/datagram_sink.hpp"
#include "transport/rudp_channel.hpp"
#include "transport/rudp_endpoint.hpp"
#include "transport/rudp_options.hpp"
#include "transport/rudp_protocol.hpp"
#include "transport/rudp_queue.hpp"

namespace tavix::rudp {

// Steady-clock milliseconds truncated to 32 bits: the one clock reading the owner takes per tick
// and passes in. The transport itself never reads the clock after construction.
uint32_t steady_ms();

// Bounds on the round-trip arithmetic: echoes are chosen by the remote side, so neither the
// smoothed time nor a retransmission timeout may grow without limit or reach 0 (an entry with a
// timeout of 0 is never due, and its connection would never time out).
inline constexpr int32_t k_max_rtt_ms = 60000;
inline constexpr uint32_t k_min_rto_ms = 1;
inline constexpr uint32_t k_max_rto_ms = 60000;
// Interval of the retransmission check while commands are outstanding.
inline constexpr uint32_t k_resend_check_interval_ms = 25;

class RudpPeer;

// The owner that services a peer (its port's server), told when something outside a service gives
// the peer work to do: a command queued, a state change. The server then needs to visit only the
// peers that have work, and the others at their next deadline.
class RudpPeerWaker {
  public:
    virtual void wake(RudpPeer& peer) = 0;

  protected:
    ~RudpPeerWaker() = default;
};

// One reliable-UDP connection. All times are milliseconds of the peer clock: steady-clock
// milliseconds minus `time_origin`, taken from the `steady_ms` the owner passes in.
class RudpPeer {
  public:
    using StateCallback = std::function<void(RudpConnectionState)>;
    using CommandCallback = std::function<void(RudpCommand&&)>;
    using LogCallback = std::function<void(LogLevel, std::string_view)>;

    explicit RudpPeer(const RudpOptions& options);
    // Datagrams still queued in a batching sink are sent without telling the peer.
    ~RudpPeer();
    RudpPeer(const RudpPeer&) = delete;
    RudpPeer& operator=(const RudpPeer&) = delete;

    // Server side of an incoming Connect: answers with a VerifyConnect at once.
    void accept(DatagramSink& sink, const RudpEndpoint& remote_endpoint, uint16_t id, uint32_t challenge,
                uint32_t steady_now_ms);
    // Client side: sends a Connect on an already connected socket, or connects it first.
    bool connect(DatagramSink& sink, uint32_t steady_now_ms);
    bool connect(DatagramSink& sink, const std::string& host, uint16_t port, uint32_t steady_now_ms);

    // Queues a payload; true when queued. Nothing leaves before the next flush.
    bool send(std::span<const uint8_t> payload, const RudpSendOptions& send_options);
    // Closes the connection. Unless `now`, what is queued leaves at once and the peer, disconnected
    // for its owner, lingers: it retransmits until the remote side has acknowledged all of it, then
    // sends its Disconnect (at once when nothing was outstanding) and retransmits that until
    // acknowledged, unless the retransmission limits give up first. The answer sent right before
    // a close must survive a lost datagram. `now` sends nothing.
    void disconnect(bool now);
    // Ends the connection at once, without sending anything, for the reason given (kept unless an
    // earlier one is).
    void end(RudpDisconnectReason reason);

    // Packs what is waiting into datagrams and sends them. A light flush sends only ACKs and
    // retries; a full one runs the retransmission and ping checks and drains the channels.
    bool flush(bool light, uint32_t steady_now_ms);

    void queue_command(RudpCommand command, const RudpRetransmit& retransmit = {});
    void queue_ack(const RudpCommandHeader& received, uint32_t datagram_sent_time);
    void schedule_resend(RudpReliableEntry entry);
    std::optional<RudpReliableEntry> take_acked(uint32_t acked_seq, uint8_t channel_id, bool unsequenced);
    void update_rtt(int32_t sample);

    // A received ACK (type 1 or 16).
    void handle_ack(const RudpCommandHeader& ack);
    // Client side: the server's answer to our Connect.
    void handle_verify_connect(const RudpCommand& verify);
    // Server side, connecting: the client sent what it sends only once connected (data, a Ping),
    // so it has our VerifyConnect even though every ACK of it was lost. Connected, as by that ACK.
    void imply_verify_connect();
    // The remote side closed the connection.
    void handle_disconnect();
    // Unsequenced data (type 11): each group at most once, across all channels.
    bool receive_unsequenced(RudpCommand&& command);
    // A fragment just accepted by its channel: joins its message once complete.
    void receive_fragment(const RudpCommandHeader& fragment);

    // A datagram from the remote endpoint, decoded by the owner; `steady_now_ms` is the owner's
    // clock reading. Limits that are exceeded disconnect at once without sending anything.
    void process_datagram(const RudpDatagramHeader& header, std::vector<RudpCommand>& commands,
                          size_t datagram_size, uint32_t steady_now_ms);
    // One command that passed the challenge and channel checks. Its ACK is queued here, and only
    // once the command was stored (or is a duplicate of one that was): the sender forgets what is
    // acknowledged, so an acknowledged command that was dropped would stall its channel for good.
    void handle_command(RudpCommand&& command, uint32_t datagram_sent_time);
    // Routes a data command into its channel by its flags.
    ChannelReceive deliver(RudpCommand&& command);
    // Hands the next ready command to `on_command`; false when none is ready.
    bool dispatch_one();
    // Once per tick: delivers up to `max_ready_per_service` commands, then a full flush. Once
    // closed it only retransmits what a graceful close lingers for, or, closed by the remote side,
    // hands over what arrived before its Disconnect.
    bool service(uint32_t steady_now_ms);
    // The delivery half of `service`, for an owner that flushes later (after every peer of its
    // round has delivered, so that what they sent each other leaves packed). True when it stopped
    // at `max_ready_per_service` with commands possibly still ready.
    bool deliver_ready(uint32_t steady_now_ms);
    // The service of a connection with nothing to deliver or send and neither a retransmission
    // check nor a ping due, which only takes the clock reading: most connections, most ticks.
    // True when the peer was such a one and is now serviced; false when it was not, and nothing
    // was done. Either way no callback runs.
    bool service_if_idle(uint32_t steady_now_ms);
    // Something is waiting that a service would act on now, whatever the time: ACKs or retries to
    // send, commands to deliver or queued to leave. A connection without work needs no service
    // before `next_deadline_ms`.
    bool has_work() const;
    // Steady-clock milliseconds at which a service of this peer, idle until then, next does
    // something: its retransmission check or its ping. None when only new work can wake it.
    std::optional<uint32_t> next_deadline_ms() const;
    // The outcome of a datagram a batching sink queued (see SinkSend::queued): what a send that
    // succeeded or failed at once does, only later. `count_failure` is false for the datagrams of
    // the same batch after a failed one: one failed flush counts once, as when it stops there.
    void datagram_sent(size_t bytes);
    void datagram_failed(std::span<const uint8_t> datagram, bool count_failure);

    // Client side: decodes and processes a datagram this peer read itself.
    void receive_datagram(std::span<const uint8_t> bytes, uint32_t steady_now_ms);

    // The peer clock at the last reading.
    uint32_t now_ms() const { return now; }
    // Takes a clock reading without doing anything else.
    void set_clock(uint32_t steady_now_ms) { now = steady_now_ms - time_origin; }

    RudpChannel* channel(uint8_t id);
    bool has_queued_reliable() const;
    // Whether any channel has a command waiting to leave.
    bool has_queued_commands() const;
    // Moves the peer clock onto another origin, shifting every stored peer time with it.
    void rebase_clock(uint32_t new_time_origin);
    // Sends bytes to the remote side outside any datagram.
    bool send_raw(std::span<const uint8_t> bytes);

    // Payload bytes the remote side makes this peer hold in its channels (windows, ready queues).
    size_t held_bytes() const;
    // The memory those held commands take; this is what `max_held_bytes` bounds.
    size_t held_memory() const;
    // Running count of it: raised by every command stored, lowered by every one delivered, set to
    // the walked figure when a message is joined or the cap seems passed. Never below the truth.
    size_t held_memory_count = 0;
    // Heap memory held by the peer's containers, for accounting and benchmarks.
    size_t dynamic_bytes() const;

    StateCallback on_state_change;
    CommandCallback on_command;
    LogCallback on_log;
    RudpOptions options;
    DatagramSink* socket = nullptr;
    RudpEndpoint remote;
    RudpConnectionState state = RudpConnectionState::disconnected;
    // Why the connection ended, set before the state callback hears of it; none while it lasts.
    RudpDisconnectReason disconnect_reason = RudpDisconnectReason::none;
    // Disconnected, but still retransmitting the reliable commands of a graceful close until they
    // are acknowledged; it takes only ACKs (and a Disconnect) meanwhile.
    bool lingering = false;
    // Closed and with nothing left to deliver: its server may let it go.
    bool finished() const { return state == RudpConnectionState::disconnected && !lingering; }
    uint16_t peer_id = 0xFFFF;
    uint32_t connect_id = 0;
    uint32_t time_origin = 0;
    uint32_t now = 0;
    uint32_t next_resend_check = 0;
    uint32_t last_ack_time = 0;
    uint32_t last_light_flush = 0;
    uint32_t last_flush = 0;
    int32_t rtt = 200;
    int32_t rtt_var = 5;
    int32_t rtt_sample = 0;
    // Whether `rtt` holds a measurement yet, rather than the initial guess.
    bool rtt_measured = false;
    uint32_t packet_loss_crc = 0;
    uint32_t packet_loss_challenge = 0;
    uint64_t bytes_out = 0;
    uint64_t bytes_in = 0;
    uint32_t footprint = 0;
    RudpQueue<RudpCommand> acks;
    // Mostly acknowledged in the order sent: taking the front one is cheap however long it is.
    RudpQueue<RudpReliableEntry> resend_list;
    std::vector<RudpChannel> channels;
    std::bitset<128> unsequenced_window;
    uint32_t outgoing_unsequenced_group = 0;
    uint32_t unsequenced_base = 0;
    struct FragmentSize {
        size_t size = 0;
        uint16_t mtu = 0;
    } fragment_size;
    int32_t rate_second = 0;
    uint32_t rate_count = 0;
    std::vector<RudpCommand> retry_list;
    // Socket sends that failed in a row; bounded by `options.max_send_failures`.
    uint32_t send_failures = 0;
    // Commands on channels that do not exist cost the sender nothing, so their warning is logged at
    // most once a second per peer: a flood of them must not make logging the bottleneck.
    uint32_t invalid_channel_logged_ms = 0;
    bool invalid_channel_logged = false;

    // Reports a diagnostic through `on_log`, when set.
    void report(LogLevel level, std::string_view text) { log(level, text); }

    // Scheduling by the owner: told of new work through `waker`; `awake` while the owner has the
    // peer in its list of peers to visit; the deadline the owner's timer holds for it, if any.
    RudpPeerWaker* waker = nullptr;
    // Datagrams queued in the sink whose outcome is not known yet.
    uint32_t pending_datagrams = 0;
    bool awake = false;
    // The last delivery stopped at its share (`deliver_ready`); the owner's flush reads it.
    bool deliver_limited = false;
    bool timer_armed = false;
    uint32_t timer_due_ms = 0;

  private:
    bool connecting_or_connected() const {
        return state == RudpConnectionState::connected || state == RudpConnectionState::connecting;
    }
    void set_state(RudpConnectionState new_state);
    void wake() {
        if (waker != nullptr && !awake) {
            waker->wake(*this);
        }
    }
    void log(LogLevel level, std::string_view text);
    void log_invalid_channel();
    void queue_control(RudpCommandType type, std::span<const uint8_t> payload);
    size_t current_fragment_size();
    // False when a command was given up (the peer is then disconnected).
    bool check_resends();
    bool ping_due() const;
    void check_ping();
    // Builds and sends one datagram; false when nothing was added or the flush must stop.
    bool send_one_datagram(bool light);
    void give_up(const RudpReliableEntry& entry);
    // A lingering peer's datagram: ACKs and a Disconnect only.
    void process_lingering(std::vector<RudpCommand>& commands, uint32_t datagram_sent_time);
    // Ends the lingering once everything is acknowledged, or when `drop` (given up).
    void end_lingering(bool drop);
    // Hands the next deliverable command to `on_command`, whatever the state.
    bool dispatch_next();
    void send_disconnect();
    // A graceful close waits for its earlier commands to be acknowledged before its Disconnect.
    bool disconnect_pending_ = false;
    // Set when the retransmission limits give up inside a graceful close's own flush.
    bool close_given_up_ = false;
};

}  // namespace tavix::rudp
