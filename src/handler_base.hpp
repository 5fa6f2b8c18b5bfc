#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "peer.hpp"
#include "serialization/error.hpp"
#include "serialization/http_request.hpp"
#include "serialization/message.hpp"
#include "serialization/protocol.hpp"
#include "transport/rudp_options.hpp"
#include "transport/rudp_protocol.hpp"

namespace server {

class ServerManager;

// What every client handler shares: the transport's entry points, decoding and dispatch by message
// kind, the protocol init, the internal operations and the answers to operations a server type
// does not serve.
class HandlerBase {
  public:
    HandlerBase(ServerManager& server_manager, std::shared_ptr<Peer> peer);
    virtual ~HandlerBase();
    HandlerBase(const HandlerBase&) = delete;
    HandlerBase& operator=(const HandlerBase&) = delete;

    virtual void HandleConnect();
    virtual void HandleDisconnect();
    virtual void HandleTick();
    virtual void HandleStateChange(tavix::rudp::RudpConnectionState state);
    virtual void HandlePacket(tavix::rudp::RudpCommand&& command);
    virtual void HandleHttpInit(const tavix::ser::HttpRequest& request,
                                const tavix::rudp::RudpCommand& command);
    virtual void HandleInit(const tavix::ser::InitMessage& init,
                            const tavix::rudp::RudpCommandHeader& header);
    virtual void HandleOperationRequest(tavix::ser::OperationRequestMessage&& request, bool encrypted,
                                        const tavix::rudp::RudpCommandHeader& header);
    virtual void HandleInternalOperationRequest(const tavix::ser::InternalOperationRequestMessage& request,
                                                bool encrypted, const tavix::rudp::RudpCommandHeader& header);

    // Sends the outcome of a serialization; a failure is logged and nothing is sent.
    void SendSerialized(const tavix::ser::Result<std::vector<unsigned char>>& result,
                        const tavix::rudp::RudpSendOptions& options);
    void SendRaw(std::span<const std::uint8_t> bytes, const tavix::rudp::RudpSendOptions& options);

    // An operation response as kind 3 on channel 0, reliable; `encrypted` asks the codec to encrypt.
    void SendResponse(const tavix::ser::OperationResponseMessage& response, bool encrypted = false);

    // Key exchanges a connection is served at once, and how often one more is earned after that.
    static constexpr std::uint32_t key_exchange_burst = 2;
    static constexpr std::int64_t key_exchange_refill_ms = 10'000;
    static constexpr std::int64_t key_exchange_refusal_log_interval_ms = 1'000;

    ServerManager* server_manager;
    std::shared_ptr<Peer> peer;
    // The Peer's codec slot: an init replaces the codec in it, so it is read afresh every time.
    std::unique_ptr<tavix::ser::IProtocol>* protocol;
    bool allow_unsolicited = false;

  private:
    // Each exchange costs the only thread a modular exponentiation, and a client may repeat init
    // and exchange at its command rate: a connection is served two at once, then one per 10 s. An
    // init does not refill them.
    bool take_key_exchange(std::int64_t now_ms);

    std::uint32_t key_exchanges_left_ = key_exchange_burst;
    std::int64_t key_exchange_refill_from_ms_ = 0;
    std::int64_t last_key_exchange_refusal_log_ms_ = 0;
    bool key_exchange_refusal_logged_ = false;
};

// "disconnected", "connecting", "connected", "disconnecting", "stale", else "in unknown state".
std::string_view connection_state_name(tavix::rudp::RudpConnectionState state);

// "UDP", "TCP", "WebSocket", else the empty text.
std::string_view transport_protocol_name(std::uint8_t protocol);

// A whole signed 32-bit decimal number (optional '-', digits only, in range), else 0; taken modulo
// 256. The client version parts of the HTTP-style init are read this way.
std::uint8_t parse_version_part(std::string_view text);

}  // namespace server
