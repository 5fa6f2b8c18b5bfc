#pragma once

// One client connection of a name-server port, as the server process builds it: a server manager,
// a transport peer accepted and connected, its Peer and handler. Payloads are handed to the
// handler as delivered reliable commands, and what the peer sends back is collected in `sink`.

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
#include "support/recording_sink.hpp"
#include "transport/rudp_peer.hpp"
#include "transport/rudp_protocol.hpp"

namespace fuzz_support {

inline void quiet_logs() {
    static const bool quiet = [] {
        server::logger_factory = [](const std::string& name) {
            return std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_st>());
        };
        return true;
    }();
    (void)quiet;
}

class HandlerConnection {
  public:
    HandlerConnection() : manager_(manager_config()) {
        manager_.handler_factory = [this](server::ServerManager& owner, std::shared_ptr<server::Peer> peer,
                                          const server::ServerConfig&) {
            connection = peer;
            return std::make_unique<server::NameServerHandler>(owner, std::move(peer));
        };
        server::ServerConfig entry;
        entry.type = server::ServerType::NameServer;
        tavix::rudp::RudpOptions options;
        options.time_base = 1000;
        transport = std::make_shared<tavix::rudp::RudpPeer>(options);
        transport->accept(sink, tavix::rudp::RudpEndpoint::parse("127.0.0.1", 40000), 1, 0, 1000);
        tavix::rudp::RudpCommandHeader verify;
        verify.type = tavix::rudp::RudpCommandType::VerifyConnect;
        verify.channel_id = 255;
        verify.flags = 1;
        verify.reliable_seq = 1;
        transport->handle_ack(tavix::rudp::make_ack(verify, 0).header);
        if (transport->state != tavix::rudp::RudpConnectionState::connected) {
            std::abort();
        }
        manager_.on_new_peer(transport, entry);
        if (!connection) {
            std::abort();
        }
        sink.take();
    }

    bool connected() const { return transport->state == tavix::rudp::RudpConnectionState::connected; }

    // One payload as a delivered reliable command on `channel`, then the peer's flush. The command
    // edge contains std::exception; anything escaping it fails the run.
    void deliver(uint8_t channel, std::span<const uint8_t> payload) {
        tavix::rudp::RudpCommandHeader header;
        header.type = tavix::rudp::RudpCommandType::Reliable;
        header.channel_id = channel;
        header.flags = 1;
        auto callback = transport->on_command;
        if (!callback) {
            std::abort();
        }
        callback(tavix::rudp::RudpCommand(header, payload));
        transport->flush(false, 1000);
    }

    // The payloads of the message commands the peer sent since the last call.
    std::vector<std::vector<uint8_t>> replies() {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& datagram : sink.take()) {
            const auto decoded = tavix::rudp::decode_datagram(datagram);  // our own output: must not throw
            for (const auto& command : decoded.commands) {
                const auto type = command.header.type;
                const bool message = type == tavix::rudp::RudpCommandType::Reliable ||
                                     type == tavix::rudp::RudpCommandType::Unreliable ||
                                     type == tavix::rudp::RudpCommandType::Unsequenced ||
                                     type == tavix::rudp::RudpCommandType::ReliableUnsequenced;
                if (message && command.payload_size() > 0) {
                    const auto payload = command.payload();
                    out.emplace_back(payload.begin(), payload.end());
                }
            }
        }
        return out;
    }

    RecordingSink sink;
    std::shared_ptr<tavix::rudp::RudpPeer> transport;
    std::shared_ptr<server::Peer> connection;

  private:
    static server::ServerManagerConfig manager_config() {
        quiet_logs();
        server::ServerManagerConfig config;
        config.NoBanner = true;
        return config;
    }

    server::ServerManager manager_;
};

}  // namespace fuzz_support
