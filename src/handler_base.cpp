/*
 * Turns each packet of one connection into a decoded message and dispatches it by kind; a packet
 * the codec cannot decode is tried as an HTTP request, which feeds the same init and
 * authentication path. Answers are built as messages, serialized by the connection's codec and
 * handed to the peer, with failures logged on the way out. The codec sits in the peer's slot, and
 * an init resets or replaces it there, so an init has to come before the answers that depend on
 * its version. Operations that reach this class are refused: a derived handler serves its own and
 * passes the rest down.
 */
#include "handler_base.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "clock.hpp"
#include "serialization/string_utils.hpp"
#include "server_manager.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace server {

namespace {

using tavix::rudp::RudpDelivery;
using tavix::rudp::RudpSendOptions;

// Neither operation is served here. The codes decide which refusal is sent and whether its
// encryption follows the request's, and the second one is what an HTTP init is turned into.
constexpr std::uint8_t k_op_authenticate = 230;
constexpr std::uint8_t k_op_authenticate_once = 231;
constexpr std::uint8_t k_param_token = 221;

// Internal operations have a number space of their own: they are matched only in
// HandleInternalOperationRequest and never against the operation codes above.
constexpr std::uint8_t k_internal_key_exchange = 0;
constexpr std::uint8_t k_internal_time_ping = 1;
constexpr std::uint8_t k_internal_transport_protocol = 255;

// Channel 0, reliable. The init response is the exception in this class: it goes back on the
// channel its request came on.
constexpr RudpSendOptions k_reply_options{0, RudpDelivery::reliable};

}  // namespace

std::string_view connection_state_name(tavix::rudp::RudpConnectionState state) {
    switch (state) {
        case tavix::rudp::RudpConnectionState::disconnected:
            return "disconnected";
        case tavix::rudp::RudpConnectionState::connecting:
            return "connecting";
        case tavix::rudp::RudpConnectionState::connected:
            return "connected";
        case tavix::rudp::RudpConnectionState::disconnecting:
            return "disconnecting";
        case tavix::rudp::RudpConnectionState::stale:
            return "stale";
    }
    // Outside the switch, not in a default case, so a compiler can still warn when an enumerator
    // has no case. The log line then reads "Client is now in unknown state".
    return "in unknown state";
}

// The byte can come straight from the client, so a value without a name has to be expected; the
// log line then simply ends after its colon. The views refer to string literals and stay valid for
// the whole run.
std::string_view transport_protocol_name(std::uint8_t protocol) {
    switch (protocol) {
        case tavix::ITransportProtocol::UDP:
            return "UDP";
        case tavix::ITransportProtocol::TCP:
            return "TCP";
        case tavix::ITransportProtocol::WebSocket:
            return "WebSocket";
        default:
            return "";
    }
}

// A bad part does not fail the init, it counts as 0. "12" gives 12, "12a" and "3000000000" give 0,
// "300" gives 300 - 256 = 44 and "-1" gives 255.
std::uint8_t parse_version_part(std::string_view text) {
    std::int32_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes an optional '-' and digits only; a '+' or white space is not a number here.
    auto [end, ec] = std::from_chars(first, last, value);
    // Three ways to fail: no text, no number or one outside 32 bits (ec), and characters left over
    // behind the digits (end short of last).
    if (text.empty() || ec != std::errc() || end != last) {
        return 0;
    }
    // The step through unsigned makes a negative number wrap modulo 2^32 first, so the mask sees
    // well-defined low bits: -1 becomes 0xFFFFFFFF, then 0xFF.
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFF);
}

// The connection must not be null. `connection` is moved from at once, so the codec slot is taken
// through the member `peer`, which is declared before `protocol` and therefore initialized before
// it.
HandlerBase::HandlerBase(ServerManager& manager, std::shared_ptr<Peer> connection)
    : server_manager(&manager),
      peer(std::move(connection)),
      protocol(&peer->protocol),
      key_exchange_refill_from_ms_(steady_now_ns() / 1'000'000) {}

// Takes one key exchange from the allowance, or returns false and takes nothing. With exchanges at
// 0 and 1000 ms the allowance is used up; a call at 9000 ms earns nothing and is refused, one at
// 12000 ms earns one and spends it. `now_ms` has to come from the same steady clock as the time
// set in the constructor.
bool HandlerBase::take_key_exchange(std::int64_t now_ms) {
    if (key_exchanges_left_ < key_exchange_burst) {
        // Integer division counts whole intervals only: 9999 ms earn nothing, 25000 ms earn two.
        const std::int64_t earned = (now_ms - key_exchange_refill_from_ms_) / key_exchange_refill_ms;
        if (earned > 0) {
            key_exchanges_left_ = static_cast<std::uint32_t>(
                std::min<std::int64_t>(key_exchange_burst, key_exchanges_left_ + earned));
            // Advances by the intervals paid out, not to `now_ms`, so the remainder counts towards
            // the next one. In the example above the start moves from 0 to 10000, and the next
            // exchange is earned at 20000, not at 22000.
            key_exchange_refill_from_ms_ += earned * key_exchange_refill_ms;
        }
    }
    if (key_exchanges_left_ == 0) {
        return false;
    }
    if (key_exchanges_left_ == key_exchange_burst) {
        // A full allowance earns nothing: the refill time starts with the first one spent.
        key_exchange_refill_from_ms_ = now_ms;
    }
    --key_exchanges_left_;
    return true;
}

// The connection's persistent data is kept for the next server, whose authentication takes it back
// by token.
HandlerBase::~HandlerBase() {
    // Without persistent data, as before a successful authentication, there is nothing to hand on.
    // The data is moved out, so the peer no longer has it afterwards.
    if (peer && peer->persistent) {
        store_persistent_peer(*server_manager, std::move(peer->persistent));
    }
}

void HandlerBase::HandleConnect() {
    peer->logger->info("Client connected!");
}

// A derived handler that overrides this lets go of its own state first and then calls it for the
// log line.
void HandlerBase::HandleDisconnect() {
    peer->logger->info("Client disconnected!");
}

void HandlerBase::HandleTick() {}

void HandlerBase::HandleStateChange(tavix::rudp::RudpConnectionState state) {
    peer->logger->info("Client is now {}", connection_state_name(state));
}

// Entry point for received data. The handlers called from here are virtual, so a derived class
// sees the message before the defaults of this class do.
void HandlerBase::HandlePacket(tavix::rudp::RudpCommand&& command) {
    auto payload = command.payload();
    auto decoded =
        (*protocol)->deserialize_message(std::span<const unsigned char>(payload.data(), payload.size()));
    // A failed decode is not yet an error, because an HTTP init arrives here as plain text. Only
    // when the text is no HTTP request either is the codec's message logged and the packet
    // dropped.
    if (!decoded) {
        std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        auto request = tavix::ser::parse_http_request(text);
        if (request) {
            HandleHttpInit(*request, command);
            return;
        }
        peer->logger->warn("Invalid packet ({} bytes in length) received: {}", payload.size(),
                           decoded.error().message);
        return;
    }
    // The payload is often a pooled receive block: hand it back before the operation runs.
    command.clear_payload();
    // From here on the decoded message and the header are all that may be read; `payload` went
    // with the block just handed back.
    const auto& header = command.header;
    auto& message = *decoded;
    switch (message.index()) {
        case tavix::ser::message_kind::init:
            HandleInit(message.get<tavix::ser::message_kind::init>(), header);
            break;
        case tavix::ser::message_kind::operation_request:
            // Moved, since the operation handler takes the request over and may pass it on. The
            // encryption flag is read from the message beside it and is not affected by that move.
            HandleOperationRequest(std::move(message.get<tavix::ser::message_kind::operation_request>()),
                                   message.encrypted, header);
            break;
        case tavix::ser::message_kind::internal_operation_request:
            HandleInternalOperationRequest(
                message.get<tavix::ser::message_kind::internal_operation_request>(), message.encrypted,
                header);
            break;
        // Kinds a client has no business sending, responses for instance, end here: they are
        // logged and get no answer.
        default:
            peer->logger->warn("Invalid message type {} received", message.index());
            break;
    }
}

void HandlerBase::HandleHttpInit(const tavix::ser::HttpRequest& request,
                                 const tavix::rudp::RudpCommand& command) {
    // Accepts one form of request only: POST to "/" with an `init` query entry, whatever its
    // value. Anything else is logged and dropped without an HTTP answer.
    if (request.method != "POST" || request.path != "/" || !request.query.contains("init")) {
        peer->logger->warn("Invalid HTTP request received");
        return;
    }
    // Starts from the init defaults; the request overwrites only what it names.
    tavix::ser::InitMessage init;
    if (auto app = request.query.find("app"); app != request.query.end()) {
        init.app_id = app->second;
    }
    if (auto version = request.query.find("clientversion"); version != request.query.end()) {
        auto parts = tavix::ser::split_string(version->second, '.');
        if (parts.size() == 4) {
            init.client_version_major = parse_version_part(parts[0]);
            init.client_version_minor = parse_version_part(parts[1]);
            init.client_version_build = parse_version_part(parts[2]);
            init.client_version_revision = parse_version_part(parts[3]);
        }
    }
    if (auto name = request.query.find("protocol"); name != request.query.end()) {
        const std::string& text = name->second;
        // Seven characters of prefix and two for the version: "BinaryV18" gives major 1 and minor
        // 8. The two characters are not checked here; HandleInit refuses a pair that has no
        // protocol type.
        if (text.size() == 9 && text.starts_with("BinaryV")) {
            init.protocol_major = static_cast<std::uint8_t>(text[7] - '0');
            init.protocol_minor = static_cast<std::uint8_t>(text[8] - '0');
        }
    }
    HandleInit(init, command.header);
    // After a protocol mismatch the connection is gone: taking the token's record now would hand it
    // to nobody (and reissue it under a token nobody receives), so it stays for the next try.
    if (!peer->rudp_peer || peer->rudp_peer->state != tavix::rudp::RudpConnectionState::connected) {
        return;
    }
    // The first two characters of the body are skipped and the rest is the token, so the shortest
    // body accepted, five characters, yields a token of three. The size test also keeps substr(2)
    // within the text.
    if (request.body.size() >= 5) {
        tavix::ser::OperationRequestMessage authenticate;
        authenticate.opcode = k_op_authenticate_once;
        authenticate.parameters[k_param_token] = tavix::ser::Value(request.body.substr(2));
        // Dispatched through the virtual method, so the derived handler authenticates it just like
        // a binary request. The request came in plain text, hence false, and the mirrored answer
        // is plain too.
        HandleOperationRequest(std::move(authenticate), false, command.header);
    }
}

// Sets up the codec for the requested version and confirms it. A version without a protocol type
// gets no answer: the connection is closed, and callers have to check for that before they go on.
void HandlerBase::HandleInit(const tavix::ser::InitMessage& init,
                             const tavix::rudp::RudpCommandHeader& header) {
    const auto type = tavix::ser::protocol_type_of(init.protocol_major, init.protocol_minor);
    if (!type) {
        peer->logger->error("Connection init failed: Protocol mismatch");
        peer->disconnect();
        return;
    }
    // The connection's codec is usually of the version asked for already: it is reset instead of
    // replaced, which ends any key exchange just as a new codec would.
    if (*protocol && (*protocol)->protocol_type() == *type) {
        (*protocol)->reset_crypto();
    } else {
        *protocol = tavix::ser::make_protocol(init.protocol_major, init.protocol_minor);
    }
    // Built after the codec has been reset or replaced, so the response is written in the version
    // the client asked for.
    tavix::ser::Message response;
    response.emplace<tavix::ser::message_kind::init_response>();
    SendSerialized((*protocol)->serialize_message(response),
                   RudpSendOptions{header.channel_id, RudpDelivery::reliable});
    peer->logger->info("Connection init complete");
}

// Last stop for operations nobody served. Each request on channel 0 gets a refusal; on other
// channels it is dropped silently, which derived handlers rely on when they pass such requests
// down.
void HandlerBase::HandleOperationRequest(tavix::ser::OperationRequestMessage&& request, bool encrypted,
                                         const tavix::rudp::RudpCommandHeader& header) {
    if (header.channel_id != 0) {
        return;
    }
    tavix::ser::OperationResponseMessage response;
    response.opcode = request.opcode;
    // Only the Authenticate answer mirrors the request's encryption.
    const bool mirror = request.opcode == k_op_authenticate || request.opcode == k_op_authenticate_once;
    // A repeated authentication has its own code, -3. This holds for operation 230 alone: 231 on
    // an authenticated connection falls through to the general -2 below.
    if (request.opcode == k_op_authenticate && peer->persistent) {
        response.return_code = -3;
        response.debug_message = "Already authenticated";
        SendResponse(response, mirror && encrypted);
        return;
    }
    response.return_code = -2;
    response.debug_message = fmt::format("Unsupported operation {}", static_cast<int>(request.opcode));
    SendResponse(response, mirror && encrypted);
    peer->logger->warn("Client sent operation request with unknown opcode: {}",
                       static_cast<int>(request.opcode));
}

// Serves the transport notice, the time ping and the key exchange on channel 0. Requests on other
// channels are ignored without an answer.
void HandlerBase::HandleInternalOperationRequest(const tavix::ser::InternalOperationRequestMessage& request,
                                                 bool /*encrypted*/,
                                                 const tavix::rudp::RudpCommandHeader& header) {
    if (header.channel_id != 0) {
        return;
    }
    switch (request.opcode) {
        case k_internal_transport_protocol: {
            auto it = request.parameters.find(1);
            // Only a byte value is taken over. If the parameter is missing or of another type, the
            // previous protocol stays and is what the log line names.
            if (it != request.parameters.end() &&
                it->second.index() == tavix::ser::Value::index_of<std::uint8_t>) {
                peer->transport_protocol = it->second.get<std::uint8_t>();
            }
            peer->logger->info("Got informed about transport protocol: {}",
                               transport_protocol_name(peer->transport_protocol));
            return;
        }
        case k_internal_time_ping: {
            tavix::ser::Message message;
            auto& response = message.emplace<tavix::ser::message_kind::internal_operation_response>();
            response.opcode = k_internal_time_ping;
            response.return_code = 0;
            // Parameter 1 goes back as it came, so the client can match answer and request; if it
            // sent none, the answer carries null. Parameter 2 is the connection's clock, narrowed
            // to 32 bits.
            response.parameters[1] = request.parameters.get_or_null(1);
            response.parameters[2] = tavix::ser::Value(static_cast<std::int32_t>(peer->rudp_peer->now_ms()));
            SendSerialized((*protocol)->serialize_message(message), k_reply_options);
            return;
        }
        case k_internal_key_exchange: {
            const std::int64_t now_ms = steady_now_ns() / 1'000'000;
            // The allowance is spent before the codec looks at the request, so an exchange the
            // codec then rejects still counts.
            if (!take_key_exchange(now_ms)) {
                // Refused before any exponentiation: no answer, codec and key as they were.
                if (!key_exchange_refusal_logged_ ||
                    now_ms - last_key_exchange_refusal_log_ms_ >= key_exchange_refusal_log_interval_ms) {
                    key_exchange_refusal_logged_ = true;
                    last_key_exchange_refusal_log_ms_ = now_ms;
                    peer->logger->error("Failed to establish encryption: {}",
                                        "too many key exchanges (two at once, then one per 10 s)");
                }
                return;
            }
            // There are two kinds of failure. An error result is logged and the client hears
            // nothing; an answer with a non-zero return code is sent to the client and logged as
            // well.
            auto answer = (*protocol)->handle_key_exchange_request(request);
            if (!answer) {
                peer->logger->error("Failed to establish encryption: {}", answer.error().message);
                return;
            }
            const bool refused = answer->return_code != 0;
            // Copied out now because the answer is moved into the message below, while the log
            // line is written after the send.
            std::string reason = refused ? answer->debug_message.value_or("") : std::string();
            tavix::ser::Message message;
            message.emplace<tavix::ser::message_kind::internal_operation_response>(std::move(*answer));
            // A refusal still tells the client why; it just is not an established key.
            SendSerialized((*protocol)->serialize_message(message), k_reply_options);
            if (refused) {
                peer->logger->error("Failed to establish encryption: {}", reason);
            } else {
                peer->logger->info("Established encryption");
            }
            return;
        }
        // Answered as an ordinary operation response, not as an internal one, with the internal
        // opcode in it.
        default: {
            tavix::ser::OperationResponseMessage response;
            response.opcode = request.opcode;
            response.return_code = -2;
            response.debug_message =
                fmt::format("Unsupported internal operation {}", static_cast<int>(request.opcode));
            SendResponse(response);
            peer->logger->warn("Client sent internal operation request with unknown opcode: {}",
                               static_cast<int>(request.opcode));
            return;
        }
    }
}

// Common exit for everything the codec produces. Callers pass the result on unchecked, so a failed
// serialization costs one answer and leaves the connection open.
void HandlerBase::SendSerialized(const tavix::ser::Result<std::vector<unsigned char>>& result,
                                 const tavix::rudp::RudpSendOptions& options) {
    if (!result) {
        peer->logger->error("Failed to serialize data: {}", result.error().message);
        return;
    }
    peer->send(*result, options);
}

// Bypasses codec and Peer::send and writes to the transport directly. Once the transport peer is
// gone the bytes are dropped silently.
void HandlerBase::SendRaw(std::span<const std::uint8_t> bytes, const tavix::rudp::RudpSendOptions& options) {
    if (peer->rudp_peer) {
        peer->rudp_peer->send(bytes, options);
    }
}

void HandlerBase::SendResponse(const tavix::ser::OperationResponseMessage& response, bool encrypted) {
    tavix::ser::Message message;
    message.emplace_operation_response(response);
    // Has to be set before the serialization below, which reads it from the message.
    message.encrypted = encrypted;
    SendSerialized((*protocol)->serialize_message(message), k_reply_options);
}

}  // namespace server
