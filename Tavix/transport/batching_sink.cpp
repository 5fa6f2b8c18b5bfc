#include "transport/batching_sink.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "transport/rudp_peer.hpp"

namespace tavix::rudp {

BatchingSink::~BatchingSink() {
    drop();
}

SinkSend BatchingSink::send_for(RudpPeer& owner, std::span<const std::span<const uint8_t>> pieces,
                                const RudpEndpoint& to) {
    if (queued_.size() >= max_queued) {
        return target_.send_buffers(pieces, to) ? SinkSend::sent : SinkSend::failed;
    }
    const size_t offset = bytes_.size();
    for (auto piece : pieces) {
        bytes_.insert(bytes_.end(), piece.begin(), piece.end());
    }
    queued_.push_back(Entry{&owner, offset, bytes_.size() - offset, to});
    return SinkSend::queued;
}

void BatchingSink::forget(const RudpPeer& owner) {
    for (auto* list : {&queued_, &sending_}) {
        for (Entry& e : *list) {
            if (e.owner == &owner) {
                e.owner = nullptr;
            }
        }
    }
}

void BatchingSink::drop() {
    for (auto* list : {&queued_, &sending_}) {
        for (Entry& e : *list) {
            if (e.owner != nullptr) {
                e.owner->pending_datagrams -= std::min<uint32_t>(e.owner->pending_datagrams, 1);
            }
        }
        list->clear();
    }
    bytes_.clear();
    sending_bytes_.clear();
}

void BatchingSink::flush() {
    // Rounds until the owners' reactions (a retry, a disconnect) queue nothing more; bounded, as
    // a reaction only ever follows a failure and a failing peer gives up after a few. A flush
    // from inside an owner's reaction finds the batch under way and leaves it to this one.
    for (int round = 0; round < 64 && !queued_.empty() && sending_.empty(); ++round) {
        sending_.swap(queued_);
        sending_bytes_.swap(bytes_);
        std::vector<size_t>& order = order_;
        order.resize(sending_.size());
        for (size_t k = 0; k < order.size(); ++k) {
            order[k] = k;
        }
        auto bytes_of = [&](size_t k) {
            return std::span<const uint8_t>(sending_bytes_.data() + sending_[k].offset, sending_[k].size);
        };
        size_t pos = 0;
        while (pos < order.size()) {
            outgoing_.clear();
            for (size_t k = pos; k < order.size(); ++k) {
                outgoing_.push_back(OutgoingDatagram{bytes_of(order[k]), &sending_[order[k]].to});
            }
            const size_t sent = std::min(target_.send_batch(outgoing_), outgoing_.size());
            for (size_t k = pos; k < pos + sent; ++k) {
                if (RudpPeer* owner = sending_[order[k]].owner) {
                    owner->datagram_sent(sending_[order[k]].size);
                }
            }
            pos += sent;
            if (pos >= order.size()) {
                break;
            }
            // The failed datagram and its owner's later ones in this batch go back to the owner:
            // its flush would have stopped at the failure. The others are sent on.
            const RudpPeer* failing = sending_[order[pos]].owner;
            std::vector<size_t> returned{order[pos]};
            std::vector<size_t> rest;
            for (size_t k = pos + 1; k < order.size(); ++k) {
                (failing != nullptr && sending_[order[k]].owner == failing ? returned : rest)
                    .push_back(order[k]);
            }
            for (size_t n = 0; n < returned.size(); ++n) {
                Entry& e = sending_[returned[n]];
                if (RudpPeer* owner = e.owner) {
                    e.owner = nullptr;
                    owner->datagram_failed(bytes_of(returned[n]), n == 0);
                }
            }
            order = std::move(rest);
            pos = 0;
        }
        sending_.clear();
        sending_bytes_.clear();
    }
}

}  // namespace tavix::rudp
