/*
 * Joins the pieces of one send into a single datagram and queues it at the clock's current value,
 * ignoring the endpoint.
 */
#include "support/link_sink.hpp"

#include <vector>

namespace tavix::test {

bool LinkSink::send_buffers(std::span<const std::span<const uint8_t>> pieces, const rudp::RudpEndpoint&) {
    std::vector<uint8_t> bytes;
    for (auto piece : pieces) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    return link_.send(from_, to_, bytes, clock_);
}

}  // namespace tavix::test
