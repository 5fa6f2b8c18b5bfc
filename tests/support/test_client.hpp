#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "serialization/message.hpp"
#include "serialization/protocol.hpp"
#include "support/game_requests.hpp"
#include "transport/rudp_options.hpp"
#include "transport/rudp_peer.hpp"
#include "transport/udp_socket.hpp"
#include "transport/udp_socket_sink.hpp"

namespace support {

// A game client for tests and load benchmarks: our own client-role transport peer on a real UDP
// socket and a client codec, with blocking helpers. Every wait pumps the socket and the peer and
// gives up after its timeout; nothing here throws for what the server sends.
class TestClient {
  public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::milliseconds;
    static constexpr Duration default_timeout{3000};

    // The transport settings of the client's peer; the time base is taken at construction.
    explicit TestClient(tavix::rudp::RudpOptions options = {});
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // Opens the transport connection; true once connected.
    bool connect(std::uint16_t port, const std::string& host = "127.0.0.1",
                 Duration timeout = default_timeout);
    // Graceful disconnect (one Disconnect command).
    void disconnect();
    tavix::rudp::RudpConnectionState state() const { return peer->state; }

    // Encodes with the current codec and queues it; sent at once.
    bool send(const tavix::ser::Message& message, std::uint8_t channel = 0,
              tavix::rudp::RudpDelivery delivery = tavix::rudp::RudpDelivery::reliable);
    bool send_raw(std::span<const std::uint8_t> payload, std::uint8_t channel = 0,
                  tavix::rudp::RudpDelivery delivery = tavix::rudp::RudpDelivery::reliable);
    bool send_operation(std::uint8_t opcode, tavix::ser::Dictionary parameters = {}, bool encrypted = false,
                        std::uint8_t channel = 0);
    bool send_internal(std::uint8_t opcode, tavix::ser::Dictionary parameters = {}, std::uint8_t channel = 0);

    // Sends an init for the version, switches the own codec to it and waits for the init response.
    bool init(std::uint8_t major = 1, std::uint8_t minor = 8, Duration timeout = default_timeout);
    // Runs the key exchange; true when the own codec holds the shared key.
    bool exchange_keys(Duration timeout = default_timeout);

    // The first received message matching `match`, taken out of the inbox.
    std::optional<tavix::ser::Message> wait_message(
        const std::function<bool(const tavix::ser::Message&)>& match, Duration timeout = default_timeout);
    std::optional<tavix::ser::OperationResponseMessage> wait_response(std::uint8_t opcode,
                                                                      Duration timeout = default_timeout);
    std::optional<tavix::ser::InternalOperationResponseMessage> wait_internal_response(
        std::uint8_t opcode, Duration timeout = default_timeout);
    std::optional<tavix::ser::EventMessage> wait_event(std::uint8_t code, Duration timeout = default_timeout);
    // Round trip of one time ping; the server time it answered with.
    std::optional<std::int32_t> time_ping(Duration timeout = default_timeout);

    // Game-server operations (parameter tables of support/game_requests.hpp). Each sends on
    // channel 0 and waits for its answer unless said otherwise.
    std::optional<tavix::ser::OperationResponseMessage> request(std::uint8_t opcode,
                                                                tavix::ser::Dictionary parameters,
                                                                Duration timeout = default_timeout);
    std::optional<tavix::ser::OperationResponseMessage> authenticate(
        const std::string& app_id, const std::string& app_version = "1.0",
        const std::optional<std::string>& user_id = std::nullopt);
    std::optional<tavix::ser::OperationResponseMessage> authenticate_with_token(const std::string& token);
    std::optional<tavix::ser::OperationResponseMessage> join_game(const std::string& game_id,
                                                                  const game::JoinOptions& options = {});
    std::optional<tavix::ser::OperationResponseMessage> create_game(const std::string& game_id,
                                                                    const game::JoinOptions& options = {});
    std::optional<tavix::ser::OperationResponseMessage> leave_game();
    std::optional<tavix::ser::OperationResponseMessage> set_properties(
        const tavix::ser::Hashtable& properties, const game::PropertyOptions& options = {});
    // Answered only on failure, so these only send.
    bool raise_event(const game::RaiseOptions& options = {}, std::uint8_t channel = 0,
                     tavix::rudp::RudpDelivery delivery = tavix::rudp::RudpDelivery::reliable);
    bool change_groups(const std::optional<std::vector<std::uint8_t>>& add,
                       const std::optional<std::vector<std::uint8_t>>& remove);

    // `count` events of `code`, taken out of the inbox in arrival order; fewer on timeout.
    std::vector<tavix::ser::EventMessage> wait_events(std::uint8_t code, std::size_t count,
                                                      Duration timeout = default_timeout);
    // Pumps for `period`; true when no message matching `match` arrived (those that did stay in
    // the inbox).
    bool quiet_for(const std::function<bool(const tavix::ser::Message&)>& match, Duration period);
    // The same for events of one code.
    bool no_event_for(std::uint8_t code, Duration period);

    // A decoded message with the channel and reliability it came with; kept in `deliveries` while
    // `record_deliveries` is set (apart from the inbox, which waits consume).
    struct Delivery {
        std::uint8_t channel = 0;
        bool reliable = false;
        tavix::ser::Message message;
    };
    bool record_deliveries = false;
    std::deque<Delivery> deliveries;
    std::optional<Delivery> wait_delivery(const std::function<bool(const tavix::ser::Message&)>& match,
                                          Duration timeout = default_timeout);

    // While set, sends are queued and leave together at the next flush().
    bool hold_sends = false;
    void flush();

    // Datagrams read off the socket.
    std::size_t datagrams_received = 0;

    // Reads what the socket holds, services the peer; waits at most `wait` for the first datagram.
    void pump(Duration wait = Duration{0});
    // Pumps until `done` holds or the timeout passes.
    bool pump_until(const std::function<bool()>& done, Duration timeout);

    // Called on every turn of a wait: a test that runs the server in its own thread ticks it here.
    std::function<void()> on_pump;

    // Transport diagnostics of the client's peer.
    std::vector<std::string> transport_log;
    // Payloads the client codec could not decode, with the codec's error text.
    std::vector<std::string> undecodable;
    std::deque<tavix::ser::Message> inbox;
    std::unique_ptr<tavix::ser::IProtocol> codec;
    tavix::rudp::UdpSocket socket;
    tavix::rudp::UdpSocketSink sink{socket};
    std::shared_ptr<tavix::rudp::RudpPeer> peer;

  private:
    static std::uint32_t now_ms();
};

}  // namespace support
