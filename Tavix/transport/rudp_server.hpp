#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavix/flat_map.hpp"
#include "transport/batching_sink.hpp"
#include "transport/rudp_endpoint.hpp"
#include "transport/rudp_options.hpp"
#include "transport/rudp_peer.hpp"
#include "transport/rudp_protocol.hpp"
#include "transport/udp_socket.hpp"
#include "transport/udp_socket_sink.hpp"

namespace tavix::rudp {

// Steady-clock microseconds: what the server measures its budget with.
uint64_t steady_us();

// Orders peer ids as signed 16-bit numbers.
struct PeerIdLess {
    bool operator()(uint16_t a, uint16_t b) const {
        return static_cast<int16_t>(a) < static_cast<int16_t>(b);
    }
};

// Endpoints of a port's peers hash under a key drawn once per table.
struct RudpEndpointKeyedHash {
    uint64_t key = random_hash_key();
    size_t operator()(const RudpEndpoint& endpoint) const noexcept {
        return static_cast<size_t>(endpoint.keyed_hash(key));
    }
    static uint64_t random_hash_key();
};

// Limits of one port on who may open a connection. The handshake carries nothing a sender must
// prove (a Connect from a forged address is accepted like any other), so these bound what forged
// or flooding sources can take: peers in all, and new connections per source address per second.
struct RudpServerLimits {
    size_t max_peers = 16384;
    uint32_t max_connects_per_source_per_second = 16;
    // Distinct source addresses tracked per second; beyond it new sources wait for the next second.
    size_t max_tracked_sources = 65536;
    // Datagrams one readiness call reads before it returns, so that servicing is not starved.
    size_t max_datagrams_per_call = 1024;
};

// Why a datagram was dropped before (or instead of) reaching a peer.
enum class RudpServerDrop : uint8_t {
    truncated = 0,     // longer than 1200 bytes
    undecodable,       // short, bad CRC or malformed commands
    unknown_sender,    // no peer and no Connect
    peer_limit,        // Connect refused: the port holds max_peers
    connect_rate,      // Connect refused: too many from this source address this second
    processing_error,  // an exception while the datagram was processed; the peer was ended
    stun_unmatched,    // from the STUN server but not an answer to our request
    count_,
};

// The transport of one UDP port: owns the socket and the peers connected through it.
class RudpServer {
  public:
    using PeerCallback = std::function<void(std::shared_ptr<RudpPeer>)>;
    using StunCallback = std::function<void(RudpEndpoint&&)>;
    using LogCallback = std::function<void(LogLevel, std::string_view)>;
    using Clock = std::function<uint64_t()>;

    explicit RudpServer(const RudpOptions& server_options);
    ~RudpServer();
    // Peers keep a reference to the socket sink: the server never moves.
    RudpServer(const RudpServer&) = delete;
    RudpServer& operator=(const RudpServer&) = delete;

    // Binds the port (0: the system chooses, see `local_port`) and makes it non-blocking.
    bool bind(uint16_t port, bool dual_stack);
    bool start_stun(const std::string& host, bool dual_stack, uint16_t port);
    bool stun_keep_alive();

    // The socket is readable: reads (a bounded number of) waiting datagrams and dispatches them.
    void service_self();
    void service_self(uint32_t steady_now_ms);
    // Services peers from the highest id down until `budget_us` is used up; the rest only get
    // their ACKs out and come first next time. The time spent is deducted from the budget.
    // A round visits only the peers with work (a datagram, a send, a state change, something left
    // from their last service) and those whose next deadline (ping, retransmission, timeout) has
    // come; an idle peer is not visited at all until then.
    // Every visited peer first delivers what it received; only then are they flushed, together
    // with every peer the deliveries gave something to send. So what one round queues for a
    // receiver leaves before the call returns, packed, whether or not the receiver came earlier.
    bool service_peers(uint32_t& budget_us);
    bool service_peers(uint32_t& budget_us, uint32_t steady_now_ms);
    // Every peer, without a budget.
    bool service_all_peers();
    bool service_all_peers(uint32_t steady_now_ms);

    std::shared_ptr<RudpPeer> find_peer(uint16_t id) const;
    void remove_peer(const std::shared_ptr<RudpPeer>& peer);

    size_t peer_count() const { return peers_by_id.size(); }
    // The owner should not block before the next service_peers: a round is under way (the budget
    // ran out in it), datagrams wait to leave, a peer got something to send since its last flush
    // (from outside a round: a task, an admin request, a message from another process), or a peer
    // has more commands ready than one service delivers.
    bool has_pending_work() const {
        return !work_list.empty() || batch_sink_.pending() || !awake_ids_.empty() || ready_left_;
    }
    // Sends the datagrams peers queued outside a service (a disconnect from the owner, say).
    void flush_sends() { batch_sink_.flush(); }
    uint16_t local_port() const { return socket.local_port(); }
    uint64_t drops(RudpServerDrop reason) const { return drop_counts[static_cast<size_t>(reason)]; }

    PeerCallback on_peer;
    StunCallback on_stun_endpoint;
    RudpOptions options;
    UdpSocket socket;
    uint16_t next_peer_id = 1;
    // Looked up for every datagram: hashed, not searched.
    std::unordered_map<RudpEndpoint, std::shared_ptr<RudpPeer>, RudpEndpointKeyedHash> peers_by_endpoint;
    flat_map<uint16_t, std::shared_ptr<RudpPeer>, PeerIdLess> peers_by_id;
    RudpEndpoint stun_server;
    std::vector<uint16_t> work_list;

    RudpServerLimits limits;
    // Diagnostics of the port itself (a peer reports through its own `on_log`); dropped when unset.
    LogCallback on_log;
    // Microseconds of the steady clock; tests put their own clock here.
    Clock clock_us = steady_us;
    std::array<uint64_t, static_cast<size_t>(RudpServerDrop::count_)> drop_counts{};
    // Peers visited by service rounds (serviced or found disconnected), for tests and benchmarks.
    uint64_t peers_visited = 0;

  private:
    // A source address: IPv4 in its mapped form, so that both forms count as one.
    struct SourceKey {
        uint64_t high = 0;
        uint64_t low = 0;
        friend bool operator==(const SourceKey&, const SourceKey&) = default;
    };
    struct SourceKeyHash {
        size_t operator()(const SourceKey& k) const noexcept {
            return static_cast<size_t>(k.high * 0x9E3779B97F4A7C15ull ^ k.low);
        }
    };

    void dispatch(std::span<const uint8_t> bytes, const RudpEndpoint& from, uint32_t steady_now_ms);
    void process(const std::shared_ptr<RudpPeer>& peer, RudpDatagram& datagram, size_t size,
                 uint32_t steady_now_ms);
    void accept_connect(RudpDatagram& datagram, const RudpCommand& connect, size_t size,
                        const RudpEndpoint& from, uint32_t steady_now_ms);
    bool admit_source(const RudpEndpoint& from, uint32_t steady_now_ms);
    uint16_t take_peer_id();
    void drop(RudpServerDrop reason) { ++drop_counts[static_cast<size_t>(reason)]; }
    // Scheduling of peers: the ones with work wait in `awake_ids_` for the next round; the idle
    // ones sit in a timer heap under their next deadline.
    struct Waker : RudpPeerWaker {
        explicit Waker(RudpServer& s) : server(s) {}
        void wake(RudpPeer& peer) override {
            peer.awake = true;
            server.awake_ids_.push_back(peer.peer_id);
        }
        RudpServer& server;
    };
    struct Timer {
        uint32_t due_ms;
        uint16_t id;
    };
    void wake_peer(RudpPeer& peer) {
        if (!peer.awake) {
            waker_.wake(peer);
        }
    }
    // After a service: the next round again if work is left, else a timer for the next deadline.
    void schedule_after_service(RudpPeer& peer, bool ready_left = false);
    void wake_due_peers(uint32_t steady_now_ms);
    void start_round(uint32_t steady_now_ms);
    // Takes every peer woken since the last take, sorted by id and each once.
    void take_awake(std::vector<uint16_t>& into);
    // The second half of a round: the full flush of the peers that delivered and of those woken
    // meanwhile, the light flush of those the budget did not reach.
    void flush_round(uint32_t steady_now_ms);
    void light_flush(uint16_t id, uint32_t steady_now_ms);
    void log(LogLevel level, std::string_view text);
    // The live peer with this id, found without a search; null when there is none.
    const std::shared_ptr<RudpPeer>* peer_slot(uint16_t id) const {
        return id < slots_.size() && slots_[id] ? &slots_[id] : nullptr;
    }
    uint32_t clock_ms() const { return static_cast<uint32_t>(clock_us() / 1000); }

    UdpSocketSink sink_{socket};
    // What peers send during a service leaves in batches through this.
    BatchingSink batch_sink_{sink_};
    // Expires with the server; the state callbacks it installs check it before calling back.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<ReceiveBatch> receive_batch_;
    RudpDatagram datagram_;
    // New connections per source address in the current second.
    uint32_t source_second_ = 0;
    std::unordered_map<SourceKey, uint32_t, SourceKeyHash> sources_;
    Waker waker_{*this};
    // Woken by new work: a datagram, a send, a state change. Flushed before the round's call ends.
    std::vector<uint16_t> awake_ids_;
    // Work left after a service that only a later round can do (a gap in a reliable channel,
    // sends that failed): taken with the next round, and no reason to keep the owner polling.
    std::vector<uint16_t> leftover_ids_;
    // A leftover peer stopped at its share of deliveries with more possibly ready.
    bool ready_left_ = false;
    // Peers the current call delivered for, to be flushed at its end.
    std::vector<uint16_t> delivered_ids_;
    std::vector<uint16_t> flush_ids_;
    // The peers of `peers_by_id` again, indexed by id, for the lookups of every round.
    std::vector<std::shared_ptr<RudpPeer>> slots_;
    // Min-heap on `due_ms`; an entry is stale unless its peer is still armed with that due time.
    std::vector<Timer> timers_;
};

}  // namespace tavix::rudp
