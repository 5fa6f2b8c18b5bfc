// Payloads a client sends to its connection's handler, one after another: whatever they hold
// (frames of any codec, HTTP-style inits, key exchanges, garbage), the handler must neither crash
// nor throw out of the command edge, and whatever it answers must decode with the codec it uses.
//
// Input: repeated [channel, 1 byte][length, 1 byte][that many payload bytes].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>

#include "handler_nameserver.hpp"
#include "logger.hpp"
#include "server_manager.hpp"
#include "transport/rudp_peer.hpp"
#include "transport/rudp_protocol.hpp"

namespace {

using namespace tavix::rudp;

// Keeps every datagram the peer sends, so the answers can be decoded.
class ReplySink : public DatagramSink {
  public:
    bool is_open() const override { return true; }
    void set_non_blocking(bool) override {}
    bool send_buffers(std::span<const std::span<const uint8_t>> pieces, const RudpEndpoint&) override {
        std::vector<uint8_t>& datagram = sent.emplace_back();
        for (const auto piece : pieces) {
            datagram.insert(datagram.end(), piece.begin(), piece.end());
        }
        return true;
    }
    bool connect(const std::string&, uint16_t) override { return true; }

    std::vector<std::vector<uint8_t>> sent;
};

bool carries_message(RudpCommandType type) {
    return type == RudpCommandType::Reliable || type == RudpCommandType::Unreliable ||
           type == RudpCommandType::Unsequenced || type == RudpCommandType::ReliableUnsequenced;
}

// Every whole message the peer sent must decode with the codec the connection uses now.
void check_replies(ReplySink& sink, const server::Peer& peer) {
    for (const auto& datagram : sink.sent) {
        const RudpDatagram decoded = decode_datagram(datagram);  // our own output: must not throw
        for (const auto& command : decoded.commands) {
            if (!carries_message(command.header.type) || command.payload_size() == 0) {
                continue;
            }
            const auto payload = command.payload();
            if (!peer.protocol->deserialize_message(
                    std::span<const unsigned char>(payload.data(), payload.size()))) {
                std::abort();
            }
        }
    }
    sink.sent.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        server::logger_factory = [](const std::string& name) {
            return std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_st>());
        };
        return true;
    }();
    (void)quiet;

    server::ServerManagerConfig config;
    config.NoBanner = true;
    server::ServerManager manager(config);
    std::shared_ptr<server::Peer> connection;
    manager.handler_factory = [&connection](server::ServerManager& owner, std::shared_ptr<server::Peer> peer,
                                            const server::ServerConfig&) {
        connection = peer;
        return std::make_unique<server::NameServerHandler>(owner, std::move(peer));
    };
    server::ServerConfig entry;
    entry.type = server::ServerType::NameServer;

    ReplySink sink;
    RudpOptions options;
    options.time_base = 1000;
    auto transport = std::make_shared<RudpPeer>(options);
    transport->accept(sink, RudpEndpoint::parse("127.0.0.1", 40000), 1, 0, 1000);
    RudpCommandHeader verify;
    verify.type = RudpCommandType::VerifyConnect;
    verify.channel_id = 255;
    verify.flags = 1;
    verify.reliable_seq = 1;
    transport->handle_ack(make_ack(verify, 0).header);
    if (transport->state != RudpConnectionState::connected) {
        std::abort();
    }
    manager.on_new_peer(transport, entry);
    if (!connection) {
        std::abort();
    }
    sink.sent.clear();

    size_t pos = 0;
    while (pos + 2 <= size && transport->state == RudpConnectionState::connected) {
        const uint8_t channel = data[pos] & 1;
        const size_t length = data[pos + 1];
        pos += 2;
        const size_t take = length < size - pos ? length : size - pos;
        RudpCommandHeader header;
        header.type = RudpCommandType::Reliable;
        header.channel_id = channel;
        header.flags = 1;
        RudpCommand command(header, std::span<const uint8_t>(data + pos, take));
        pos += take;
        auto callback = transport->on_command;
        if (!callback) {
            std::abort();
        }
        // The command edge contains std::exception; anything escaping it is a failure.
        callback(std::move(command));
        transport->flush(false, 1000);
        check_replies(sink, *connection);
    }
    return 0;
}
