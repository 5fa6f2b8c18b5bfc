#include "transport/rudp_server.hpp"

#include <netinet/in.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <random>
#include <utility>

namespace tavix::rudp {

namespace {

// Peer ids are 16 bits wide; a port never holds more peers than there are ids.
constexpr size_t k_peer_id_count = 65536;
// Datagrams read with one system call.
constexpr size_t k_receive_batch = 32;

const RudpCommand* first_connect(const RudpDatagram& datagram) {
    for (const RudpCommand& command : datagram.commands) {
        if (command.header.type == RudpCommandType::Connect) {
            return &command;
        }
    }
    return nullptr;
}

}  // namespace

uint64_t steady_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t RudpEndpointKeyedHash::random_hash_key() {
    std::random_device source;
    return (uint64_t{source()} << 32) ^ source();
}

RudpServer::RudpServer(const RudpOptions& server_options) : options(server_options) {
    // All peers of the port share one time origin.
    if (options.time_base == 0) {
        options.time_base = steady_ms();
    }
}

RudpServer::~RudpServer() {
    // A peer that someone else still holds must neither send through the closed socket nor call
    // back into this server.
    alive_.reset();
    batch_sink_.drop();
    for (auto& [id, peer] : peers_by_id) {
        peer->socket = nullptr;
        peer->waker = nullptr;
    }
    work_list.clear();
    peers_by_endpoint.clear();
    peers_by_id.clear();
    slots_.clear();
    socket.close();
    on_peer = nullptr;
    on_stun_endpoint = nullptr;
}

bool RudpServer::bind(uint16_t port, bool dual_stack) {
    if (!socket.bind(port, dual_stack)) {
        return false;
    }
    socket.set_non_blocking(true);
    return true;
}

bool RudpServer::start_stun(const std::string& host, bool dual_stack, uint16_t port) {
    RudpEndpoint endpoint = resolve_endpoint(host, dual_stack, port);
    if (endpoint.empty() || !socket.send_stun_request(endpoint)) {
        return false;
    }
    stun_server = endpoint;
    return true;
}

bool RudpServer::stun_keep_alive() {
    const uint8_t zero[] = {0x00};
    return socket.send_to(zero, stun_server);
}

void RudpServer::log(LogLevel level, std::string_view text) {
    auto callback = on_log;
    if (callback) {
        callback(level, text);
    }
}

void RudpServer::service_self() {
    service_self(clock_ms());
}

void RudpServer::service_self(uint32_t steady_now_ms) {
    if (!receive_batch_) {
        receive_batch_ = std::make_unique<ReceiveBatch>(k_receive_batch, k_max_mtu);
    }
    // Bounded, so that one busy port cannot starve the servicing of peers; what is left is read
    // at the next readiness call. Only an empty socket (or an error) ends the reading earlier.
    // What processing sends (VerifyConnects, the ACK of a Disconnect) leaves in one batch.
    struct FlushOnExit {
        BatchingSink& sink;
        ~FlushOnExit() { sink.flush(); }
    } flush_on_exit{batch_sink_};
    size_t remaining = limits.max_datagrams_per_call;
    while (remaining > 0) {
        if (socket.receive_batch(*receive_batch_, remaining) != ReceiveStatus::Datagram) {
            return;
        }
        const size_t count = receive_batch_->count();
        remaining -= std::min(count, remaining);
        for (size_t i = 0; i < count; ++i) {
            if (receive_batch_->truncated(i)) {
                drop(RudpServerDrop::truncated);
                continue;
            }
            dispatch(receive_batch_->bytes(i), receive_batch_->from(i), steady_now_ms);
        }
    }
}

void RudpServer::dispatch(std::span<const uint8_t> bytes, const RudpEndpoint& from, uint32_t steady_now_ms) {
    if (!stun_server.empty() && from == stun_server) {
        RudpEndpoint mapped = socket.parse_stun_response(bytes);
        if (mapped.empty()) {
            drop(RudpServerDrop::stun_unmatched);
            return;
        }
        auto callback = on_stun_endpoint;
        if (callback) {
            callback(std::move(mapped));
        }
        return;
    }
    // Decoded into storage kept from the last datagram, and without an exception for a bad one.
    RudpDatagram& datagram = datagram_;
    if (decode_datagram_into(bytes, datagram) != nullptr) {
        drop(RudpServerDrop::undecodable);
        return;
    }
    // A peer's datagrams carry its id: the peer under that id is the endpoint's own when its
    // remote is the sender (an endpoint belongs to one peer at a time), and the table is searched
    // only when it is not.
    if (const auto* slot = peer_slot(datagram.header.peer_id); slot != nullptr && (*slot)->remote == from) {
        std::shared_ptr<RudpPeer> peer = *slot;  // the maps may change while it is processed
        process(peer, datagram, bytes.size(), steady_now_ms);
        return;
    }
    if (auto it = peers_by_endpoint.find(from); it != peers_by_endpoint.end()) {
        std::shared_ptr<RudpPeer> peer = it->second;
        process(peer, datagram, bytes.size(), steady_now_ms);
        return;
    }
    const RudpCommand* connect = first_connect(datagram);
    if (connect == nullptr) {
        drop(RudpServerDrop::unknown_sender);
        return;
    }
    accept_connect(datagram, *connect, bytes.size(), from, steady_now_ms);
}

void RudpServer::process(const std::shared_ptr<RudpPeer>& peer, RudpDatagram& datagram, size_t size,
                         uint32_t steady_now_ms) {
    bool failed = false;
    try {
        peer->process_datagram(datagram.header, datagram.commands, size, steady_now_ms);
    } catch (const std::exception& e) {
        // Contained here: one connection's failure (a handler's, a reassembly error) ends that
        // connection only, and the port goes on reading.
        failed = true;
        drop(RudpServerDrop::processing_error);
        const std::string text = fmt::format("Uncaught exception while processing datagram from {}: {}",
                                             peer->remote.to_string(), e.what());
        peer->report(LogLevel::error, text);
        log(LogLevel::error, text);
        try {
            peer->end(RudpDisconnectReason::processing_error);
        } catch (const std::exception&) {
            // Its state callback failed as well; the peer is removed all the same.
        }
    }
    if (failed || peer->finished()) {
        remove_peer(peer);
        return;
    }
    // Whatever it carried (ACKs to answer, data to deliver), the next round visits the peer.
    wake_peer(*peer);
}

bool RudpServer::admit_source(const RudpEndpoint& from, uint32_t steady_now_ms) {
    const uint32_t second = steady_now_ms / 1000;
    if (second != source_second_) {
        source_second_ = second;
        sources_.clear();
    }
    SourceKey key;
    const RudpEndpoint mapped = from.to_ipv4_mapped();
    if (mapped.family() == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(mapped.storage).sin6_addr;
        std::memcpy(&key.high, address.s6_addr, 8);
        std::memcpy(&key.low, address.s6_addr + 8, 8);
    }
    auto it = sources_.find(key);
    if (it == sources_.end()) {
        if (sources_.size() >= limits.max_tracked_sources || limits.max_connects_per_source_per_second == 0) {
            return false;
        }
        sources_.emplace(key, 1);
        return true;
    }
    if (it->second >= limits.max_connects_per_source_per_second) {
        return false;
    }
    ++it->second;
    return true;
}

uint16_t RudpServer::take_peer_id() {
    // Ids wrap; one still held by a live peer is skipped, so that peer stays where servicing
    // finds it. There is always a free id: the port never holds 65536 peers.
    for (;;) {
        const uint16_t id = next_peer_id++;
        if (peer_slot(id) == nullptr) {
            return id;
        }
    }
}

void RudpServer::accept_connect(RudpDatagram& datagram, const RudpCommand& connect, size_t size,
                                const RudpEndpoint& from, uint32_t steady_now_ms) {
    if (peers_by_id.size() >= std::min(limits.max_peers, k_peer_id_count - 1)) {
        drop(RudpServerDrop::peer_limit);
        return;
    }
    if (!admit_source(from, steady_now_ms)) {
        drop(RudpServerDrop::connect_rate);
        return;
    }
    RudpOptions peer_options = options;
    if (auto requested = read_connect_payload(connect.payload())) {
        // Taken as sent: the peer clamps the mtu and bounds the channel count.
        peer_options.mtu = requested->mtu;
        peer_options.channel_count = requested->channel_count;
    }
    const uint16_t id = take_peer_id();
    auto peer = std::make_shared<RudpPeer>(peer_options);
    peer->waker = &waker_;
    peer->accept(batch_sink_, from, id, datagram.header.challenge, steady_now_ms);
    peers_by_endpoint.emplace(from, peer);
    peers_by_id.emplace(id, peer);
    if (slots_.size() <= id) {
        slots_.resize(size_t{id} + 1);
    }
    slots_[id] = peer;
    std::weak_ptr<RudpPeer> weak_peer = peer;
    std::weak_ptr<bool> server_alive = alive_;
    peer->on_state_change = [this, weak_peer, server_alive](RudpConnectionState state) {
        if (state != RudpConnectionState::connected || server_alive.expired()) {
            return;
        }
        std::shared_ptr<RudpPeer> connected = weak_peer.lock();
        auto callback = on_peer;
        if (connected && callback) {
            callback(std::move(connected));
        }
    };
    process(peer, datagram, size, steady_now_ms);
}

bool RudpServer::service_peers(uint32_t& budget_us) {
    return service_peers(budget_us, clock_ms());
}

namespace {

bool due_later(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

}  // namespace

void RudpServer::schedule_after_service(RudpPeer& peer, bool ready_left) {
    if (peer.finished()) {
        return;  // a state change woke it already: the next round removes it
    }
    if (ready_left || peer.has_work()) {
        leftover_ids_.push_back(peer.peer_id);
        ready_left_ = ready_left_ || ready_left;
        return;
    }
    const std::optional<uint32_t> due = peer.next_deadline_ms();
    // An earlier entry that is still armed stays: it wakes the peer a little early, which costs
    // one idle service, instead of a heap entry for every service of a busy peer.
    if (!due || (peer.timer_armed && !due_later(peer.timer_due_ms, *due))) {
        return;
    }
    peer.timer_armed = true;
    peer.timer_due_ms = *due;
    timers_.push_back(Timer{*due, peer.peer_id});
    std::push_heap(timers_.begin(), timers_.end(),
                   [](const Timer& x, const Timer& y) { return due_later(x.due_ms, y.due_ms); });
}

void RudpServer::wake_due_peers(uint32_t steady_now_ms) {
    auto order = [](const Timer& x, const Timer& y) { return due_later(x.due_ms, y.due_ms); };
    while (!timers_.empty() && !due_later(timers_.front().due_ms, steady_now_ms)) {
        const Timer timer = timers_.front();
        std::pop_heap(timers_.begin(), timers_.end(), order);
        timers_.pop_back();
        const auto* slot = peer_slot(timer.id);
        if (slot == nullptr) {
            continue;
        }
        RudpPeer& peer = **slot;
        if (peer.timer_armed && peer.timer_due_ms == timer.due_ms) {
            peer.timer_armed = false;
            wake_peer(peer);
        }
    }
    if (timers_.empty() && timers_.capacity() > 1024) {
        std::vector<Timer>().swap(timers_);
    }
}

void RudpServer::take_awake(std::vector<uint16_t>& into) {
    into.insert(into.end(), awake_ids_.begin(), awake_ids_.end());
    awake_ids_.clear();
    std::sort(into.begin(), into.end(), PeerIdLess{});
    into.erase(std::unique(into.begin(), into.end()), into.end());
    for (uint16_t id : into) {
        if (const auto* slot = peer_slot(id)) {
            (*slot)->awake = false;
        }
    }
}

void RudpServer::start_round(uint32_t steady_now_ms) {
    wake_due_peers(steady_now_ms);
    work_list.swap(leftover_ids_);
    leftover_ids_.clear();
    ready_left_ = false;
    // Taken from the back: the highest id first, as in a round over every peer.
    take_awake(work_list);
}

void RudpServer::light_flush(uint16_t id, uint32_t steady_now_ms) {
    const auto* slot = peer_slot(id);
    if (slot == nullptr) {
        return;
    }
    RudpPeer& peer = **slot;
    if (peer.acks.empty() && peer.retry_list.empty()) {
        // Nothing to send: the flush only takes the clock reading and calls back nowhere.
        peer.flush(true, steady_now_ms);
    } else {
        std::shared_ptr<RudpPeer> keep = *slot;
        keep->flush(true, steady_now_ms);
    }
}

void RudpServer::flush_round(uint32_t steady_now_ms) {
    // A flush may call back (a peer given up is disconnected, and its handler tells the room),
    // waking further peers: they are flushed too, a few times over; what is still left then makes
    // the owner poll instead of waiting.
    for (int pass = 0; pass < 4 && !(delivered_ids_.empty() && awake_ids_.empty()); ++pass) {
        flush_ids_.swap(delivered_ids_);
        delivered_ids_.clear();
        take_awake(flush_ids_);
        for (auto id = flush_ids_.rbegin(); id != flush_ids_.rend(); ++id) {
            const auto* slot = peer_slot(*id);
            if (slot == nullptr) {
                continue;
            }
            if ((*slot)->finished()) {
                wake_peer(**slot);  // removed by the next round
                continue;
            }
            // Not reached by the budget (the work list stays sorted): its turn comes first next
            // time, and its ACKs have left already.
            if (std::binary_search(work_list.begin(), work_list.end(), *id, PeerIdLess{})) {
                continue;
            }
            std::shared_ptr<RudpPeer> peer = *slot;
            peer->flush(false, steady_now_ms);
            schedule_after_service(*peer, std::exchange(peer->deliver_limited, false));
        }
        flush_ids_.clear();
    }
}

bool RudpServer::service_peers(uint32_t& budget_us, uint32_t steady_now_ms) {
    const uint64_t start_us = clock_us();
    // Queued since the last service; and the outcomes wake the peers whose sends failed.
    batch_sink_.flush();
    if (work_list.empty()) {
        start_round(steady_now_ms);
    }
    try {
        while (!work_list.empty()) {
            // Taken off first: a peer whose service throws must not be first again next time.
            const uint16_t id = work_list.back();
            work_list.pop_back();
            const auto* slot = peer_slot(id);
            if (slot == nullptr) {
                continue;
            }
            ++peers_visited;
            RudpPeer& idle = **slot;
            if (idle.finished()) {
                std::shared_ptr<RudpPeer> gone = *slot;
                remove_peer(gone);
                continue;
            }
            // An idle service calls back nowhere, so nothing can drop the peer while it runs; any
            // other delivery holds it, as its callbacks may remove it from the maps.
            if (idle.service_if_idle(steady_now_ms)) {
                schedule_after_service(idle);
            } else {
                delivered_ids_.push_back(id);
                std::shared_ptr<RudpPeer> peer = *slot;
                peer->deliver_limited = peer->deliver_ready(steady_now_ms);
            }
            if (clock_us() - start_us >= budget_us) {
                // The peers left over get their ACKs and retries out, and come first next time.
                for (uint16_t waiting : work_list) {
                    light_flush(waiting, steady_now_ms);
                }
                break;
            }
        }
    } catch (...) {
        // What the others delivered must not wait for a later call because one handler threw.
        flush_round(steady_now_ms);
        batch_sink_.flush();
        throw;
    }
    flush_round(steady_now_ms);
    // The round's datagrams leave together; failures return to their peers' retry lists.
    batch_sink_.flush();
    const uint64_t elapsed_us = clock_us() - start_us;
    budget_us = elapsed_us >= budget_us ? 0 : budget_us - static_cast<uint32_t>(elapsed_us);
    return true;
}

bool RudpServer::service_all_peers() {
    return service_all_peers(clock_ms());
}

bool RudpServer::service_all_peers(uint32_t now_ms) {
    std::vector<std::shared_ptr<RudpPeer>> peers;
    peers.reserve(peers_by_id.size());
    for (auto it = peers_by_id.pairs().rbegin(); it != peers_by_id.pairs().rend(); ++it) {
        peers.push_back(it->second);
    }
    for (const auto& peer : peers) {
        if (!peer->finished()) {
            peer->service(now_ms);
        }
        if (peer->finished()) {
            remove_peer(peer);
        } else {
            schedule_after_service(*peer);
        }
    }
    batch_sink_.flush();
    return true;
}

std::shared_ptr<RudpPeer> RudpServer::find_peer(uint16_t id) const {
    const auto* slot = peer_slot(id);
    return slot != nullptr ? *slot : nullptr;
}

void RudpServer::remove_peer(const std::shared_ptr<RudpPeer>& peer) {
    if (!peer) {
        return;
    }
    // Only the entries that hold this very peer: a newer peer may already use its endpoint.
    if (auto it = peers_by_endpoint.find(peer->remote); it != peers_by_endpoint.end() && it->second == peer) {
        peers_by_endpoint.erase(it);
    }
    if (auto it = peers_by_id.find(peer->peer_id); it != peers_by_id.end() && it->second == peer) {
        peers_by_id.erase(it);
        if (peer->peer_id < slots_.size()) {
            slots_[peer->peer_id].reset();
        }
        peer->waker = nullptr;
        // Out of the tables the server no longer reaches the peer, so the peer must not reach the
        // server's socket either: its owner may keep it past the server. What it queued still
        // leaves, without telling it.
        batch_sink_.forget(*peer);
        peer->pending_datagrams = 0;
        peer->socket = nullptr;
    }
}

}  // namespace tavix::rudp
