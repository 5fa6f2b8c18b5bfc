#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transport/datagram_sink.hpp"
#include "transport/rudp_endpoint.hpp"

namespace tavix::rudp {

// Collects the datagrams peers send during a service round and hands them to the sink behind it
// in batches (one sendmmsg for up to 64 on a UDP socket). Each peer learns the outcome of its own
// datagrams when the batch leaves: sent, or failed with its tracked commands kept for retry, as
// if its send had failed at once. Datagrams that are not a peer's (raw sends) go straight through.
class BatchingSink : public DatagramSink {
  public:
    // Beyond this many waiting datagrams a peer's send goes out at once instead, so that a caller
    // that never flushes cannot grow the queue without end.
    static constexpr size_t max_queued = 4096;

    explicit BatchingSink(DatagramSink& target) : target_(target) {}
    ~BatchingSink() override;
    BatchingSink(const BatchingSink&) = delete;
    BatchingSink& operator=(const BatchingSink&) = delete;

    bool is_open() const override { return target_.is_open(); }
    void set_non_blocking(bool enabled) override { target_.set_non_blocking(enabled); }
    bool send_buffers(std::span<const std::span<const uint8_t>> pieces, const RudpEndpoint& to) override {
        return target_.send_buffers(pieces, to);
    }
    bool connect(const std::string& host, uint16_t port) override { return target_.connect(host, port); }
    size_t send_batch(std::span<const OutgoingDatagram> datagrams) override {
        return target_.send_batch(datagrams);
    }
    SinkSend send_for(RudpPeer& owner, std::span<const std::span<const uint8_t>> pieces,
                      const RudpEndpoint& to) override;
    void forget(const RudpPeer& owner) override;

    // Sends everything queued and tells each owner how its datagrams fared. Datagrams queued by
    // the owners' reactions are sent too, before it returns.
    void flush();
    // Forgets everything queued without sending it, telling no owner.
    void drop();
    bool pending() const { return !queued_.empty(); }
    size_t queued() const { return queued_.size(); }

  private:
    struct Entry {
        RudpPeer* owner;
        size_t offset;
        size_t size;
        RudpEndpoint to;
    };

    DatagramSink& target_;
    std::vector<Entry> queued_;
    std::vector<uint8_t> bytes_;
    // The batch being sent, apart from the queue, so that owners may queue more while they are
    // told of theirs, and a peer that goes meanwhile is forgotten here too.
    std::vector<Entry> sending_;
    std::vector<uint8_t> sending_bytes_;
    std::vector<OutgoingDatagram> outgoing_;
    // Positions in `sending_` still to go, kept from batch to batch.
    std::vector<size_t> order_;
};

}  // namespace tavix::rudp
