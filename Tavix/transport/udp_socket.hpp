#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "transport/datagram_sink.hpp"
#include "transport/rudp_endpoint.hpp"
#include "transport/stun.hpp"

namespace tavix::rudp {

enum class ReceiveStatus : uint8_t {
    Datagram,        // a datagram was read (it may be empty)
    NothingWaiting,  // the non-blocking socket had no datagram
    Truncated,       // longer than the buffer: read and dropped
    Error,           // the socket reported an error (or there is no socket)
};

struct ReceiveResult {
    ReceiveStatus status = ReceiveStatus::Error;
    // Bytes of the datagram; for a truncated one the length it had on the wire.
    size_t size = 0;

    bool has_datagram() const { return status == ReceiveStatus::Datagram; }
};

// Room for reading several datagrams with one system call.
class ReceiveBatch {
  public:
    static constexpr size_t max_datagrams = 64;

    // At most `max_datagrams` datagrams of up to `datagram_capacity` bytes each.
    ReceiveBatch(size_t datagrams, size_t datagram_capacity);

    size_t capacity() const { return sizes_.size(); }
    // Datagrams read by the last receive.
    size_t count() const { return count_; }
    std::span<const uint8_t> bytes(size_t i) const {
        return {storage_.data() + i * datagram_capacity_, sizes_[i]};
    }
    const RudpEndpoint& from(size_t i) const { return from_[i]; }
    // Longer than the room for it: read and to be dropped whole.
    bool truncated(size_t i) const { return truncated_[i] != 0; }

  private:
    friend class UdpSocket;

    size_t datagram_capacity_;
    size_t count_ = 0;
    std::vector<uint8_t> storage_;
    std::vector<size_t> sizes_;
    std::vector<uint8_t> truncated_;
    std::vector<RudpEndpoint> from_;
};

// One UDP socket of the platform. Nothing here throws; failures are false, an empty endpoint or
// a receive status for the caller to report.
class UdpSocket {
  public:
    using Handle = int;
    static constexpr Handle invalid_handle = -1;
    static constexpr int buffer_size_bytes = 8 * 1024 * 1024;
    static constexpr size_t max_gathered_pieces = 64;
    static constexpr size_t copy_buffer_size = 1200;

    // Diagnostics (the server logs them as "[RUDP] {}"); dropped when unset.
    std::function<void(std::string_view)> on_log;

    UdpSocket() = default;
    // Around a handle owned elsewhere; taken to be connected.
    explicit UdpSocket(Handle existing);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    void close();
    bool set_non_blocking(bool non_blocking);

    // Binds the wildcard address: dual-stack IPv6 (IPv4 clients arrive IPv4-mapped) or IPv4.
    // Port 0 lets the system choose; `local_port` tells which.
    bool bind(uint16_t port, bool dual_stack);
    // Client side: an IPv4 or IPv6 literal, no name resolution.
    bool connect(std::string_view host, uint16_t port);

    bool send(std::span<const uint8_t> bytes);
    bool send_to(std::span<const uint8_t> bytes, const RudpEndpoint& endpoint);
    // One datagram made of the pieces in order; an endpoint of length 0 means the connected peer.
    bool send_buffers(std::span<const std::span<const uint8_t>> pieces, const RudpEndpoint& endpoint);
    // Whole datagrams with as few system calls as the platform allows (sendmmsg); how many left
    // before the first that failed.
    size_t send_batch(std::span<const OutgoingDatagram> datagrams);

    ReceiveResult receive_from(uint8_t* buffer, size_t capacity, RudpEndpoint& from);
    ReceiveResult receive_buffers(std::span<const std::span<uint8_t>> pieces, RudpEndpoint& from);
    // Reads up to `limit` waiting datagrams (at most the batch's capacity) with one system call:
    // Datagram when at least one was read (see `batch.count()`), else NothingWaiting or Error.
    ReceiveStatus receive_batch(ReceiveBatch& batch, size_t limit);

    bool send_stun_request(const RudpEndpoint& stun_server);
    // The mapped endpoint if the datagram answers the pending request; empty otherwise.
    RudpEndpoint parse_stun_response(std::span<const uint8_t> datagram);

    Handle handle() const { return handle_; }
    bool valid() const { return handle_ != invalid_handle; }
    bool connected() const { return connected_; }
    bool stun_pending() const { return stun_pending_; }
    const StunTransactionId& stun_transaction_id() const { return stun_transaction_id_; }
    // AF_INET, AF_INET6, or 0 without a socket.
    int family() const { return family_; }
    uint16_t local_port() const;

  private:
    bool open(int family);
    void log(std::string_view text) const;
    void set_buffer(int option, const char* name);

    Handle handle_ = invalid_handle;
    int family_ = 0;  // kept so that sends need not ask the system
    bool owning_ = true;
    bool connected_ = false;
    // O_NONBLOCK as set_non_blocking last set it: 1 or 0; -1 unknown.
    int8_t blocking_mode_ = -1;
    StunTransactionId stun_transaction_id_{};
    bool stun_pending_ = false;
};

// A literal, else a name lookup for UDP (IPv6 results only when allowed); the empty endpoint when
// the host is empty or nothing usable is found.
RudpEndpoint resolve_endpoint(std::string_view host, bool allow_ipv6, uint16_t port);

}  // namespace tavix::rudp
