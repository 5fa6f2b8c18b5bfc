/*
 * Stands in for a socket: each send is joined into one byte vector and stored with its
 * destination, so tests can decode what the transport would have put on the wire.
 */
#include "support/capture_sink.hpp"

namespace tavix::test {

bool CaptureSink::send_buffers(std::span<const std::span<const uint8_t>> pieces,
                               const rudp::RudpEndpoint& to) {
    ++attempts;
    // With 2, two sends fail and the third is captured; -1 is never counted down.
    if (fail_sends != 0) {
        if (fail_sends > 0) {
            --fail_sends;
        }
        return false;
    }
    Sent s{{}, to};
    for (auto piece : pieces) {
        s.bytes.insert(s.bytes.end(), piece.begin(), piece.end());
    }
    sent.push_back(std::move(s));
    return true;
}

bool CaptureSink::connect(const std::string&, uint16_t) {
    return connect_result;
}

std::vector<rudp::RudpDatagram> CaptureSink::decoded() const {
    std::vector<rudp::RudpDatagram> out;
    for (const auto& s : sent) {
        out.push_back(rudp::decode_datagram(s.bytes));
    }
    return out;
}

std::vector<rudp::RudpDatagram> CaptureSink::take_decoded() {
    auto out = decoded();
    sent.clear();
    return out;
}

}  // namespace tavix::test
