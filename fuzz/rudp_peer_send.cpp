// The send side of a connection: a server-role peer sends messages of random sizes over a lossy,
// fuzzer-driven link to a client-role peer, with a random mtu and channel count, and its clock is
// moved onto new origins while commands are in flight. What must hold:
// - every datagram it sends decodes, fits the mtu and carries its peer id, challenge and CRC flag;
//   every fragment lies within its message and fits the fragment size;
// - what the other side hands over is byte for byte what was sent, reliable messages of a channel
//   in the order sent, nothing twice; neither side complains of anything but the traffic limits;
// - once the link is clean and time passes, every reliable message arrives without a stall and
//   the sender holds nothing more for retransmission (unless a limit ended the connection, or the
//   clock was moved while ACKs were on the way, see `rebase`).
//
// Input: [mtu, 2 bytes][channel count, 1 byte][flags: bit 0 CRC], then operations of one byte
// followed by their arguments (see the switch).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "support/canonical.hpp"
#include "support/recording_sink.hpp"
#include "transport/rudp_peer.hpp"
#include "transport/rudp_protocol.hpp"

namespace {

using namespace tavix::rudp;
using fuzz_support::require;

constexpr uint32_t start_ms = 100000;
constexpr uint16_t server_peer_id = 7;

// A message's bytes tell which message they are: its number first, then a pattern of it.
std::vector<uint8_t> message_bytes(uint32_t number, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = i < 4 ? static_cast<uint8_t>(number >> (8 * i)) : static_cast<uint8_t>(number * 31 + i);
    }
    return bytes;
}

struct Sent {
    size_t size = 0;
    uint8_t channel = 0;
    bool reliable = false;  // arrives exactly once
    bool ordered = false;   // and in order on its channel
    bool delivered = false;
};

class Harness {
  public:
    explicit Harness(const RudpOptions& options) : options_(options), sender_(options), receiver_(options) {
        receiver_.on_command = [this](RudpCommand&& c) { received(c); };
        receiver_.on_log = check_log;
        sender_.on_log = check_log;
        sender_.on_command = [](RudpCommand&&) { require(false, "the receiving side sent data"); };
        receiver_.connect(receiver_sink_, now_);
        receiver_sink_.take();  // the Connect: a port's server would have accepted it
        sender_.accept(sender_sink_, RudpEndpoint::parse("10.0.0.2", 5055), server_peer_id,
                       receiver_.connect_id, now_);
        fragment_size_ = size_t{sender_.options.mtu} - k_fragment_overhead;
        for (int i = 0; i < 4 && sender_.state != RudpConnectionState::connected; ++i) {
            exchange(0, 0);
            tick(1);
        }
        require(sender_.state == RudpConnectionState::connected &&
                    receiver_.state == RudpConnectionState::connected,
                "handshake");
    }

    void send(size_t size, uint8_t channel, uint8_t delivery) {
        const uint32_t number = next_number_++;
        const RudpDelivery how = to_delivery(delivery);
        // At most 64 fragments a message: at the smallest mtu a large message is thousands of
        // datagrams, which makes an input slow without reaching more (several messages still
        // overflow the receive window).
        size = std::clamp<size_t>(size, 4, fragment_size_ * 64);
        const bool queued = sender_.send(message_bytes(number, size), RudpSendOptions{channel, how});
        require(queued == (sender_.state == RudpConnectionState::connected &&
                           channel < sender_.options.channel_count && size <= sender_.options.max_payload),
                "send refused a valid message or took an invalid one");
        if (!queued) {
            return;
        }
        // A message larger than a fragment goes reliably whatever was asked.
        const bool fragmented = size > fragment_size_;
        Sent& entry = sent_[number];
        entry.size = size;
        entry.channel = channel;
        entry.reliable =
            fragmented || how == RudpDelivery::reliable || how == RudpDelivery::reliable_unsequenced;
        entry.ordered = entry.reliable &&
                        (how == RudpDelivery::reliable || (fragmented && how != RudpDelivery::unsequenced &&
                                                           how != RudpDelivery::reliable_unsequenced));
        if (entry.ordered) {
            ordered_[channel].push_back(number);
        }
    }

    // Forwards what both sides sent; bit i of `drop` loses the i-th datagram of each direction.
    void exchange(uint8_t drop_to_receiver, uint8_t drop_to_sender) {
        auto to_receiver = sender_sink_.take();
        for (size_t i = 0; i < to_receiver.size(); ++i) {
            check_sent(to_receiver[i]);
            if (i >= 8 || (drop_to_receiver >> i & 1) == 0) {
                receiver_.receive_datagram(to_receiver[i], now_);
            }
        }
        auto to_sender = receiver_sink_.take();
        for (size_t i = 0; i < to_sender.size(); ++i) {
            if (i >= 8 || (drop_to_sender >> i & 1) == 0) {
                sender_.receive_datagram(to_sender[i], now_);
            }
        }
    }

    void tick(uint32_t step_ms) {
        now_ += step_ms;
        receiver_.service(now_);
        sender_.service(now_);
    }

    // The sender's clock gets a new origin; times it reads stay on the owner's clock.
    void rebase(int8_t shift_s) {
        // ACKs on the way echo send times of the old clock, which no rebase can move: their round
        // trips come out wrong by the shift and the retransmission timeout grows to its limit, so
        // from then on only what arrives is checked, not that everything does.
        in_flight_at_rebase_ = in_flight_at_rebase_ || !sender_.resend_list.empty() ||
                               !receiver_.acks.empty() || !receiver_sink_.sent.empty();
        const uint32_t origin = sender_.time_origin + static_cast<uint32_t>(int32_t{shift_s} * 1000);
        sender_.set_clock(now_);
        sender_.rebase_clock(origin);
        require(sender_.time_origin == origin && sender_.now_ms() == now_ - origin, "rebased clock");
    }

    void finish() {
        // A small mtu makes a large message thousands of datagrams: no bound on the time it takes,
        // only on the time without progress, which is a stall while the connection stays up.
        size_t least_pending = pending();
        for (int quiet_rounds = 0; connected() && !settled() && !in_flight_at_rebase_;) {
            exchange(0, 0);
            tick(50);
            const size_t now_pending = pending();
            if (now_pending < least_pending) {
                least_pending = now_pending;
                quiet_rounds = 0;
            } else {
                require(++quiet_rounds < 400 || !connected(), "transfer stalled on a clean link");
            }
        }
        if (!connected() || in_flight_at_rebase_) {
            return;  // a limit (retransmissions, timeout, rate) ended it: nothing more is promised
        }
        // The last tick may have sent a ping: let it and its ACK cross without time passing.
        exchange(0, 0);
        receiver_.service(now_);
        exchange(0, 0);
        if (!connected()) {
            return;
        }
        for (const auto& [number, entry] : sent_) {
            require(!entry.reliable || entry.delivered, "reliable message never arrived");
        }
        require(sender_.resend_list.empty() && !sender_.has_queued_reliable(),
                "sender still holds acknowledged commands");
    }

  private:
    // Both sides are this transport: the only complaints allowed are the limits that the amount
    // of traffic can reach. A protocol error or a fragment that does not fit means one side sent
    // what the other cannot take.
    static void check_log(LogLevel level, std::string_view text) {
        if (level == LogLevel::info) {
            return;  // how a connection ended, which the states report as well
        }
        for (const std::string_view allowed : {
                 "Peer exceeded message rate limit, disconnecting!",
                 "Peer exceeded maximum buffer memory footprint, disconnecting!",
                 "Peer exceeded maximum held payload, disconnecting!",
                 "Receive window `incoming_reliable` is too small! Dropping reliable packet!",
                 "Receive window `incoming_unreliable` is too small! Dropping unreliable packet!",
             }) {
            if (text == allowed) {
                return;
            }
        }
        std::fprintf(stderr, "peer log: %.*s\n", static_cast<int>(text.size()), text.data());
        require(false, "a peer refused what the other side sent");
    }

    // Nothing left to send, retransmit or deliver.
    bool settled() const {
        return sender_.resend_list.empty() && !sender_.has_queued_commands() && sender_sink_.sent.empty() &&
               receiver_sink_.sent.empty() && std::all_of(sent_.begin(), sent_.end(), [](const auto& entry) {
                   return !entry.second.reliable || entry.second.delivered;
               });
    }

    // Commands not yet acknowledged plus messages not yet delivered.
    size_t pending() const {
        size_t count = sender_.resend_list.size();
        for (const RudpChannel& ch : sender_.channels) {
            count += ch.reliable_queue.size();
        }
        for (const auto& [number, entry] : sent_) {
            count += entry.reliable && !entry.delivered ? 1 : 0;
        }
        return count;
    }

    bool connected() const {
        return sender_.state == RudpConnectionState::connected &&
               receiver_.state == RudpConnectionState::connected;
    }

    void check_sent(const std::vector<uint8_t>& bytes) {
        require(bytes.size() <= sender_.options.mtu, "datagram larger than the mtu");
        RudpDatagram datagram;
        try {
            datagram = decode_datagram(bytes);
        } catch (const ProtocolError&) {
            require(false, "own datagram does not decode");
        }
        require(datagram.header.peer_id == server_peer_id &&
                    datagram.header.challenge == sender_.connect_id &&
                    datagram.header.has_crc == (options_.use_crc != 0),
                "datagram header");
        for (const RudpCommand& c : datagram.commands) {
            const auto& h = c.header;
            require(h.channel_id == k_system_channel || h.channel_id < sender_.options.channel_count,
                    "command on a channel that does not exist");
            if (h.type == RudpCommandType::Fragment ||
                h.type == RudpCommandType::ReliableUnsequencedFragment) {
                require(h.fragment_number < h.fragment_count && c.payload_size() <= fragment_size_ &&
                            uint64_t{h.fragment_offset} + c.payload_size() <= h.fragment_total_length &&
                            h.fragment_offset == uint64_t{h.fragment_number} * fragment_size_,
                        "fragment fields");
            }
        }
    }

    void received(const RudpCommand& c) {
        const auto payload = c.payload();
        require(payload.size() >= 4, "short message");
        const uint32_t number = uint32_t{payload[0]} | uint32_t{payload[1]} << 8 |
                                uint32_t{payload[2]} << 16 | uint32_t{payload[3]} << 24;
        auto found = sent_.find(number);
        require(found != sent_.end(), "message never sent");
        Sent& entry = found->second;
        require(!entry.delivered, "message arrived twice");
        require(entry.channel == c.header.channel_id, "message on another channel");
        const auto expected = message_bytes(number, entry.size);
        require(std::equal(payload.begin(), payload.end(), expected.begin(), expected.end()),
                "message bytes");
        entry.delivered = true;
        if (entry.ordered) {
            auto& order = ordered_[entry.channel];
            require(!order.empty() && order.front() == number, "reliable message out of order");
            order.pop_front();
        }
    }

    RudpOptions options_;
    uint32_t now_ = start_ms;
    fuzz_support::RecordingSink sender_sink_;
    fuzz_support::RecordingSink receiver_sink_;
    RudpPeer sender_;
    RudpPeer receiver_;
    size_t fragment_size_ = 0;
    bool in_flight_at_rebase_ = false;
    uint32_t next_number_ = 0;
    std::map<uint32_t, Sent> sent_;
    std::map<uint8_t, std::deque<uint32_t>> ordered_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    RudpOptions options;
    options.time_base = 1;
    options.mtu = static_cast<uint16_t>(data[0] << 8 | data[1]);
    options.channel_count = static_cast<uint8_t>(1 + data[2] % 4);
    options.use_crc = data[3] & 1;
    Harness harness(options);
    size_t pos = 4;
    auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    // Two bytes, high first: its own statements, since the operands of | have no order.
    auto next16 = [&]() -> size_t {
        const size_t high = next();
        return high << 8 | next();
    };
    size_t messages = 0;
    while (pos < size) {
        switch (next() % 5) {
            case 0: {  // send: size (2 bytes, up to 8191), channel (may be out of range), delivery
                const size_t length = next16() % 8192;
                const uint8_t channel = next() % 5;
                const uint8_t delivery = next();
                if (++messages <= 24) {
                    harness.send(length, channel, delivery);
                }
                break;
            }
            case 1:
                harness.tick(next());
                break;
            case 2: {
                const uint8_t to_receiver = next();
                harness.exchange(to_receiver, next());
                break;
            }
            case 3:
                harness.rebase(static_cast<int8_t>(next()));
                break;
            default:
                harness.exchange(0, 0);
                harness.tick(1);
                break;
        }
    }
    harness.finish();
    return 0;
}
