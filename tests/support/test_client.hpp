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
