#pragma once

// A datagram sink that keeps every datagram a peer sends, joined into one buffer each, so that a
// harness can decode, check and forward them.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "transport/datagram_sink.hpp"

namespace fuzz_support {

class RecordingSink : public tavix::rudp::DatagramSink {
  public:
    bool is_open() const override { return true; }
    void set_non_blocking(bool) override {}
    bool send_buffers(std::span<const std::span<const uint8_t>> pieces,
                      const tavix::rudp::RudpEndpoint& to) override {
        std::vector<uint8_t>& datagram = sent.emplace_back();
        for (const auto piece : pieces) {
            datagram.insert(datagram.end(), piece.begin(), piece.end());
        }
        destinations.push_back(to);
        return true;
    }
    bool connect(const std::string&, uint16_t) override { return true; }

    // Hands over what was sent since the last call.
    std::vector<std::vector<uint8_t>> take() {
        destinations.clear();
        return std::exchange(sent, {});
    }

    std::vector<std::vector<uint8_t>> sent;
    std::vector<tavix::rudp::RudpEndpoint> destinations;
};

}  // namespace fuzz_support
