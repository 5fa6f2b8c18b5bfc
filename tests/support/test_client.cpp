/*
 * Runs a client-side transport peer and a codec on the caller's thread, so incoming datagrams
 * reach the peer only while something pumps. pump reads the socket into the peer, whose command
 * callback decodes each payload and appends it to the inbox; the wait helpers loop in pump_until
 * and take their match out of that inbox. Sends run the other way, from message through codec and
 * peer to a flush. The order is connect, then init, then exchange_keys, because init replaces the
 * codec that would hold the key.
 */
#include "support/test_client.hpp"

#include <utility>

#include <poll.h>

#include "serialization/binary_v18.hpp"

namespace support {

namespace kind = tavix::ser::message_kind;
using tavix::rudp::RudpConnectionState;

std::uint32_t TestClient::now_ms() {
    return tavix::rudp::steady_ms();
}

TestClient::TestClient(tavix::rudp::RudpOptions options) : codec(std::make_unique<tavix::ser::BinaryV18>()) {
    // Whatever the caller put in time_base is overwritten: it has to come from the same clock as
    // the times given to the peer later.
    options.time_base = now_ms();
    peer = std::make_shared<tavix::rudp::RudpPeer>(options);
    // Both callbacks keep a plain `this`. The client cannot be copied or moved, so the pointer
    // holds as long as the client lives; a copy of the shared peer must not be run after that.
    peer->on_log = [this](tavix::rudp::LogLevel, std::string_view text) { transport_log.emplace_back(text); };
    peer->on_command = [this](tavix::rudp::RudpCommand&& command) {
        auto payload = command.payload();
        auto message =
            codec->deserialize_message(std::span<const unsigned char>(payload.data(), payload.size()));
        if (message) {
            if (record_deliveries) {
                // The message is copied because the inbox takes the original just below. Bit 0 of
                // the flags marks reliable delivery: flags of 5 give true, flags of 4 give false.
                deliveries.push_back(
                    Delivery{command.header.channel_id, (command.header.flags & 1) != 0, *message});
            }
            inbox.push_back(std::move(*message));
        } else {
            // Such a payload reaches neither queue, so a wait for it simply runs to its timeout;
            // this text is the only trace.
            undecodable.push_back(message.error().message);
        }
    };
}

TestClient::~TestClient() = default;

bool TestClient::connect(std::uint16_t port, const std::string& host, Duration timeout) {
    // When the peer refuses to start, this returns at once and does not use up the timeout.
    if (!peer->connect(sink, host, port, now_ms())) {
        return false;
    }
    return pump_until([this] { return peer->state == RudpConnectionState::connected; }, timeout);
}

void TestClient::disconnect() {
    // disconnect() takes no time argument, unlike connect or flush, so the peer's clock is brought
    // up to date first.
    peer->set_clock(now_ms());
    peer->disconnect(false);
}

void TestClient::pump(Duration wait) {
    // Without an open socket the peer is not serviced either.
    if (!socket.valid()) {
        return;
    }
    pollfd fd{socket.handle(), POLLIN, 0};
    // Only the wait matters, not the result: the loop below reads until the socket has no datagram
    // left, and the peer is serviced even when none came, so its timers keep running.
    poll(&fd, 1, static_cast<int>(wait.count()));
    std::uint8_t buffer[1500];
    for (;;) {
        tavix::rudp::RudpEndpoint from;
        auto received = socket.receive_from(buffer, sizeof buffer, from);
        if (!received.has_datagram()) {
            break;
        }
        ++datagrams_received;
        peer->receive_datagram(std::span<const std::uint8_t>(buffer, received.size), now_ms());
    }
    // Closed, the service still hands over what arrived before the server's Disconnect, or
    // retransmits our own Disconnect until the server has it.
    peer->service(now_ms());
}

// The condition is tested before the deadline, so what is already in the inbox satisfies it even
// with a timeout of 0, and the last pump's messages are still looked at before giving up.
bool TestClient::pump_until(const std::function<bool()>& done, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (on_pump) {
            // Calling a copy lets the hook replace or clear on_pump without destroying the
            // function that is running.
            auto hook = on_pump;
            hook();
        }
        if (done()) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        // The cast drops fractions. Without a hook, 12.6 ms left gives a 5 ms wait, 2.6 ms left
        // gives 2 ms, and under 1 ms gives 0, so the socket wait itself does not run past the
        // deadline.
        auto left = std::chrono::duration_cast<Duration>(deadline - now);
        // With a server to tick in between, never sleep in the socket wait.
        pump(on_pump ? Duration{0} : std::min(left, Duration{5}));
    }
}

bool TestClient::send_raw(std::span<const std::uint8_t> payload, std::uint8_t channel,
                          tavix::rudp::RudpDelivery delivery) {
    // True from here on means that the peer accepted the payload, not that the server has received
    // it.
    if (!peer->send(payload, tavix::rudp::RudpSendOptions{channel, delivery})) {
        return false;
    }
    if (!hold_sends) {
        flush();
    }
    return true;
}

void TestClient::flush() {
    peer->flush(false, now_ms());
}

bool TestClient::send(const tavix::ser::Message& message, std::uint8_t channel,
                      tavix::rudp::RudpDelivery delivery) {
    // A message the codec cannot encode gives false, and nothing is queued.
    auto bytes = codec->serialize_message(message);
    if (!bytes) {
        return false;
    }
    return send_raw(std::span<const std::uint8_t>(bytes->data(), bytes->size()), channel, delivery);
}

bool TestClient::send_operation(std::uint8_t opcode, tavix::ser::Dictionary parameters, bool encrypted,
                                std::uint8_t channel) {
    tavix::ser::Message message;
    auto& request = message.emplace<kind::operation_request>();
    request.opcode = opcode;
    request.parameters = std::move(parameters);
    // This only marks the message and leaves the rest to the codec, so exchange_keys has to come
    // first when it is true.
    message.encrypted = encrypted;
    return send(message, channel);
}

bool TestClient::send_internal(std::uint8_t opcode, tavix::ser::Dictionary parameters, std::uint8_t channel) {
    tavix::ser::Message message;
    auto& request = message.emplace<kind::internal_operation_request>();
    request.opcode = opcode;
    request.parameters = std::move(parameters);
    return send(message, channel);
}

bool TestClient::init(std::uint8_t major, std::uint8_t minor, Duration timeout) {
    // When there is no codec for the version, the init still goes out with these numbers and the
    // current codec stays in place to read the answer.
    auto next = tavix::ser::make_protocol(major, minor);
    tavix::ser::Message message;
    auto& init = message.emplace<kind::init>();
    init.protocol_major = major;
    init.protocol_minor = minor;
    // The init has to be encoded before the swap below, since the new codec is meant for what
    // follows it.
    if (!send(message)) {
        return false;
    }
    // The server answers with the codec it switched to.
    if (next) {
        // A shared key held by the old codec is lost here, so a second init needs a new key
        // exchange.
        codec = std::move(next);
    }
    return wait_message([](const tavix::ser::Message& m) { return m.index() == kind::init_response; },
                        timeout)
        .has_value();
}

bool TestClient::exchange_keys(Duration timeout) {
    // The codec returns the request already encoded, so it bypasses send(). The same codec object
    // must later take the response, so no init may come in between.
    auto request = codec->make_key_exchange_request();
    if (!request || !send_raw(std::span<const std::uint8_t>(request->data(), request->size()))) {
        return false;
    }
    auto response = wait_internal_response(0, timeout);
    if (!response) {
        return false;
    }
    return codec->handle_key_exchange_response(*response).has_value() && codec->has_shared_key();
}

// Messages that do not match stay in the inbox in their order, so waits may be made in a different
// order from the arrivals.
std::optional<tavix::ser::Message> TestClient::wait_message(
    const std::function<bool(const tavix::ser::Message&)>& match, Duration timeout) {
    std::optional<tavix::ser::Message> found;
    pump_until(
        [&] {
            for (auto it = inbox.begin(); it != inbox.end(); ++it) {
                if (match(*it)) {
                    // The message is moved out before its slot is erased, and the return keeps the
                    // loop off the iterator that erase invalidates.
                    found = std::move(*it);
                    inbox.erase(it);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<tavix::ser::OperationResponseMessage> TestClient::wait_response(std::uint8_t opcode,
                                                                              Duration timeout) {
    // The opcode is the only link between request and answer: an older answer with the same opcode
    // still in the inbox is taken first.
    auto m = wait_message(
        [opcode](const tavix::ser::Message& m) {
            return m.index() == kind::operation_response &&
                   m.get<kind::operation_response>().opcode == opcode;
        },
        timeout);
    if (!m) {
        return std::nullopt;
    }
    return m->get<kind::operation_response>();
}

std::optional<tavix::ser::InternalOperationResponseMessage> TestClient::wait_internal_response(
    std::uint8_t opcode, Duration timeout) {
    auto m = wait_message(
        [opcode](const tavix::ser::Message& m) {
            return m.index() == kind::internal_operation_response &&
                   m.get<kind::internal_operation_response>().opcode == opcode;
        },
        timeout);
    if (!m) {
        return std::nullopt;
    }
    return m->get<kind::internal_operation_response>();
}

std::optional<tavix::ser::EventMessage> TestClient::wait_event(std::uint8_t code, Duration timeout) {
    auto m = wait_message(
        [code](const tavix::ser::Message& m) {
            return m.index() == kind::event && m.get<kind::event>().code == code;
        },
        timeout);
    if (!m) {
        return std::nullopt;
    }
    return m->get<kind::event>();
}

std::optional<tavix::ser::OperationResponseMessage> TestClient::request(std::uint8_t opcode,
                                                                        tavix::ser::Dictionary parameters,
                                                                        Duration timeout) {
    // An empty result means not sent or not answered in time. An answer that reports a failure is
    // still returned, so the caller has to look at its contents.
    if (!send_operation(opcode, std::move(parameters), encrypt_operations)) {
        return std::nullopt;
    }
    return wait_response(opcode, timeout);
}

std::optional<tavix::ser::OperationResponseMessage> TestClient::authenticate(
    const std::string& app_id, const std::string& app_version, const std::optional<std::string>& user_id) {
    return request(game::op::authenticate, game::authenticate(app_id, app_version, user_id));
}

std::optional<tavix::ser::OperationResponseMessage> TestClient::authenticate_with_token(
    const std::string& token) {
    return request(game::op::authenticate, game::authenticate_with_token(token));
}

std::optional<tavix::ser::OperationResponseMessage> TestClient::join_game(const std::string& game_id,
                                                                          const game::JoinOptions& options) {
    return request(game::op::join_game, game::join(game_id, options));
}

std::optional<tavix::ser::OperationResponseMessage> TestClient::create_game(
    const std::string& game_id, const game::JoinOptions& options) {
    // Creating uses the same parameter table as joining; only the opcode differs.
    return request(game::op::create_game, game::join(game_id, options));
}

std::optional<tavix::ser::OperationResponseMessage> TestClient::leave_game() {
    return request(game::op::leave_game, {});
}

std::optional<tavix::ser::OperationResponseMessage> TestClient::set_properties(
    const tavix::ser::Hashtable& properties, const game::PropertyOptions& options) {
    return request(game::op::set_properties, game::set_properties(properties, options));
}

bool TestClient::raise_event(const game::RaiseOptions& options, std::uint8_t channel,
                             tavix::rudp::RudpDelivery delivery) {
    // The message is built here because send_operation has no parameter for the delivery mode.
    tavix::ser::Message message;
    auto& request = message.emplace<kind::operation_request>();
    request.opcode = game::op::raise_event;
    request.parameters = game::raise(options);
    message.encrypted = encrypt_operations;
    return send(message, channel, delivery);
}

bool TestClient::change_groups(const std::optional<std::vector<std::uint8_t>>& add,
                               const std::optional<std::vector<std::uint8_t>>& remove) {
    return send_operation(game::op::change_groups, game::change_groups(add, remove), encrypt_operations);
}

std::vector<tavix::ser::EventMessage> TestClient::wait_events(std::uint8_t code, std::size_t count,
                                                              Duration timeout) {
    std::vector<tavix::ser::EventMessage> found;
    pump_until(
        [&] {
            // `found` carries over from turn to turn. With a count of 3 and two events in the
            // inbox, both are taken now; if two more come later, one is taken and the other stays.
            // After a timeout the events already taken are returned, not put back.
            for (auto it = inbox.begin(); it != inbox.end() && found.size() < count;) {
                if (it->index() == kind::event && it->get<kind::event>().code == code) {
                    found.push_back(std::move(it->get<kind::event>()));
                    it = inbox.erase(it);
                } else {
                    ++it;
                }
            }
            return found.size() >= count;
        },
        timeout);
    return found;
}

bool TestClient::quiet_for(const std::function<bool(const tavix::ser::Message&)>& match, Duration period) {
    // A match left over from earlier ends this at once with false, so expected messages have to be
    // taken out beforehand. Only a true result costs the whole period.
    const bool arrived = pump_until(
        [&] {
            for (const auto& m : inbox) {
                if (match(m)) {
                    return true;
                }
            }
            return false;
        },
        period);
    return !arrived;
}

bool TestClient::no_event_for(std::uint8_t code, Duration period) {
    return quiet_for(
        [code](const tavix::ser::Message& m) {
            return m.index() == kind::event && m.get<kind::event>().code == code;
        },
        period);
}

std::optional<TestClient::Delivery> TestClient::wait_delivery(
    const std::function<bool(const tavix::ser::Message&)>& match, Duration timeout) {
    // Searches `deliveries` alone: the inbox keeps its own copy for the other waits, and messages
    // that came while record_deliveries was off are not found.
    std::optional<Delivery> found;
    pump_until(
        [&] {
            for (auto it = deliveries.begin(); it != deliveries.end(); ++it) {
                if (match(it->message)) {
                    found = std::move(*it);
                    deliveries.erase(it);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<std::int32_t> TestClient::time_ping(Duration timeout) {
    // The unsigned clock is sent as a signed int, so it turns negative past 2147483647: 2147483648
    // goes out as -2147483648.
    if (!send_internal(1, tavix::ser::Dictionary{{1, tavix::ser::Value(static_cast<int>(now_ms()))}})) {
        return std::nullopt;
    }
    auto response = wait_internal_response(1, timeout);
    if (!response) {
        return std::nullopt;
    }
    // The type is checked before get<int>, so an answer without an int under key 2 gives an empty
    // result.
    const auto& time = response->parameters.get_or_null(2);
    if (time.index() != tavix::ser::Value::index_of<int>) {
        return std::nullopt;
    }
    return time.get<int>();
}

}  // namespace support
