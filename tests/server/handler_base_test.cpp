#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "handler_base.hpp"
#include "serialization/binary_v16.hpp"
#include "serialization/binary_v18.hpp"
#include "serialization/crypto_context.hpp"
#include "server_manager.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/server_connection.hpp"

namespace {

using support::ServerConnection;
using tavix::rudp::RudpConnectionState;
using tavix::ser::Dictionary;
using tavix::ser::Message;
using tavix::ser::Value;
namespace kind = tavix::ser::message_kind;

bool logged(const support::LogCapture& logs, spdlog::level::level_enum level, const std::string& text) {
    auto messages = logs.messages(level);
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

// The reply is an operation response (kind 3) with this opcode, code and text.
void expect_response(const Message& reply, std::uint8_t opcode, std::int16_t code, const std::string& text) {
    ASSERT_EQ(reply.index(), kind::operation_response);
    const auto& response = reply.get<kind::operation_response>();
    EXPECT_EQ(response.opcode, opcode);
    EXPECT_EQ(response.return_code, code);
    EXPECT_EQ(response.debug_message, text);
}

struct HandlerFixture : ::testing::Test {
    HandlerFixture() {
        entry.type = server::ServerType::NameServer;
        entry.port = 5058;
    }

    support::FakeClock clock;
    support::LogCapture logs;
    server::ServerConfig entry;
    server::ServerManager manager{support::quiet_config()};
    ServerConnection conn{manager, entry};

    // Exactly one message was sent; it is returned.
    ServerConnection::Received only_reply() {
        auto received = conn.take_received();
        EXPECT_EQ(received.size(), 1u);
        if (received.empty()) {
            return {};
        }
        return std::move(received.front());
    }

    Message init(std::uint8_t major, std::uint8_t minor) {
        Message message;
        auto& m = message.emplace<kind::init>();
        m.protocol_major = major;
        m.protocol_minor = minor;
        return message;
    }
};

// The default answer to what a server type does not serve: wrong texts or codes here break every
// client that probes for operations.
TEST_F(HandlerFixture, UnsupportedOperationIsAnsweredBeforeAnyInitWithTheDefaultCodec) {
    conn.deliver_operation(7, Dictionary{{1, Value(std::string("x"))}});
    auto reply = only_reply();
    expect_response(reply.message, 7, -2, "Unsupported operation 7");
    EXPECT_TRUE(reply.message.get<kind::operation_response>().parameters.empty());
    EXPECT_FALSE(reply.message.encrypted);
    EXPECT_EQ(reply.channel, 0);
    EXPECT_TRUE(reply.reliable);
    EXPECT_TRUE(logged(logs, spdlog::level::warn, "Client sent operation request with unknown opcode: 7"));
}

// Authenticate twice: only 230 knows "Already authenticated"; 231 falls to the default answer.
TEST_F(HandlerFixture, AuthenticateOnAnAuthenticatedConnection) {
    conn.handler()->peer->persistent = std::make_unique<server::PeerPersistent>();
    struct Case {
        std::uint8_t opcode;
        std::int16_t code;
        std::string text;
    };
    const Case cases[] = {{230, -3, "Already authenticated"}, {231, -2, "Unsupported operation 231"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.opcode));
        conn.deliver_operation(c.opcode);
        expect_response(only_reply().message, c.opcode, c.code, c.text);
    }
}

// Anything on a channel other than 0 is dropped without an answer, internal operations too.
TEST_F(HandlerFixture, RequestsOnOtherChannelsGetNoAnswer) {
    conn.deliver_operation(7, {}, 1);
    conn.deliver_internal(1, {}, 1);
    conn.deliver_internal(9, {}, 1);
    EXPECT_TRUE(conn.take_received().empty());
}

// An unknown internal opcode is refused as an operation response (kind 3), not kind 7.
TEST_F(HandlerFixture, UnknownInternalOperationIsAnsweredAsOperationResponse) {
    conn.deliver_internal(7);
    expect_response(only_reply().message, 7, -2, "Unsupported internal operation 7");
    EXPECT_TRUE(
        logged(logs, spdlog::level::warn, "Client sent internal operation request with unknown opcode: 7"));
}

// The time ping echoes parameter 1 as it came (null when absent) and adds the peer clock.
TEST_F(HandlerFixture, TimePingEchoesAndAddsServerTime) {
    struct Case {
        const char* name;
        Dictionary request;
        Value echoed;
    };
    const Case cases[] = {
        {"absent", {}, Value()},
        {"int", {{1, Value(123456)}}, Value(123456)},
        {"string", {{1, Value(std::string("abc"))}}, Value(std::string("abc"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conn.transport->set_clock(ServerConnection::origin_ms + 4321);
        conn.deliver_internal(1, c.request);
        auto reply = only_reply();
        ASSERT_EQ(reply.message.index(), kind::internal_operation_response);
        const auto& response = reply.message.get<kind::internal_operation_response>();
        EXPECT_EQ(response.opcode, 1);
        EXPECT_EQ(response.return_code, 0);
        EXPECT_EQ(response.parameters.get_or_null(1), c.echoed);
        EXPECT_EQ(response.parameters.get_or_null(2), Value(4321));
        EXPECT_EQ(response.parameters.size(), 2u);
    }
}

// The transport protocol notice stores any byte, ignores other types and never answers.
TEST_F(HandlerFixture, TransportProtocolNotice) {
    auto* peer = conn.handler()->peer.get();
    struct Case {
        const char* name;
        Dictionary request;
        std::uint8_t stored;
        std::string log;
    };
    const Case cases[] = {
        {"tcp", {{1, Value(static_cast<unsigned char>(1))}}, 1, "Got informed about transport protocol: TCP"},
        {"unknown value",
         {{1, Value(static_cast<unsigned char>(5))}},
         5,
         "Got informed about transport protocol: "},
        {"missing", {}, 5, "Got informed about transport protocol: "},
        {"not a byte", {{1, Value(2)}}, 5, "Got informed about transport protocol: "},
        {"websocket",
         {{1, Value(static_cast<unsigned char>(2))}},
         2,
         "Got informed about transport protocol: WebSocket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = logs.messages(spdlog::level::info).size();
        conn.deliver_internal(255, c.request);
        EXPECT_EQ(peer->transport_protocol, c.stored);
        auto info = logs.messages(spdlog::level::info);
        ASSERT_EQ(info.size(), before + 1);
        EXPECT_EQ(info.back(), c.log);
        EXPECT_TRUE(conn.take_received().empty());
    }
}

// Init 1.6 switches the codec at once: the init response is already BinaryV16 and goes out on
// the channel the init came on.
TEST_F(HandlerFixture, InitSelectsCodecAndAnswersOnItsChannel) {
    conn.deliver(init(1, 6), 1);
    EXPECT_EQ((*conn.handler()->protocol)->protocol_type(), 1);
    conn.client_codec = std::make_unique<tavix::ser::BinaryV16>();
    auto reply = only_reply();
    EXPECT_EQ(reply.message.index(), kind::init_response);
    EXPECT_EQ(reply.channel, 1);
    EXPECT_TRUE(reply.reliable);
    EXPECT_TRUE(logged(logs, spdlog::level::info, "Connection init complete"));

    // And later requests are read with it.
    conn.deliver_operation(9);
    expect_response(only_reply().message, 9, -2, "Unsupported operation 9");
}

// An unknown version ends the connection inside the call: the disconnect hook has run by then,
// but the handler stays until its removal task.
TEST_F(HandlerFixture, InitWithUnknownVersionDisconnects) {
    conn.deliver(init(1, 7));
    EXPECT_TRUE(logged(logs, spdlog::level::err, "Connection init failed: Protocol mismatch"));
    EXPECT_TRUE(logged(logs, spdlog::level::info, "Client disconnected!"));
    EXPECT_EQ(conn.transport->state, RudpConnectionState::disconnected);
    EXPECT_NE(conn.handler(), nullptr);
    EXPECT_EQ((*conn.handler()->protocol)->protocol_type(), 0);
}

// Keys are exchanged, then an encrypted request is read and answered; the answer is plain
// except for Authenticate, which mirrors the request.
TEST_F(HandlerFixture, KeyExchangeThenEncryptedRequests) {
    ASSERT_TRUE(conn.exchange_keys());
    EXPECT_TRUE(logged(logs, spdlog::level::info, "Established encryption"));
    EXPECT_TRUE((*conn.handler()->protocol)->has_shared_key());

    conn.deliver_operation(12, {}, 0, true);
    auto reply = only_reply();
    expect_response(reply.message, 12, -2, "Unsupported operation 12");
    EXPECT_FALSE(reply.message.encrypted);

    conn.handler()->peer->persistent = std::make_unique<server::PeerPersistent>();
    conn.deliver_operation(230, {}, 0, true);
    auto auth = only_reply();
    expect_response(auth.message, 230, -3, "Already authenticated");
    EXPECT_TRUE(auth.message.encrypted);
}

// A client that repeats the exchange is served two at once, then one per 10 s; a refused one costs
// no exponentiation, gets no answer and leaves the codec alone, and an init refills nothing.
TEST_F(HandlerFixture, KeyExchangesAreBudgetedPerConnection) {
    const auto request = conn.client_codec->make_key_exchange_request();
    ASSERT_TRUE(request.has_value());
    struct Step {
        const char* name;
        std::int64_t advance_ms;
        bool init_first;
        bool served;
    };
    const Step steps[] = {
        {"first", 0, false, true},
        {"second at once", 0, false, true},
        {"third at once", 0, false, false},
        {"after an init", 0, true, false},
        {"9999 ms after the first", 9999, false, false},
        {"10 s after the first", 1, false, true},
        {"right after that", 0, false, false},
        {"20 s idle earns two", 20000, false, true},
        {"the second of them", 0, false, true},
        {"a third", 0, false, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        clock.advance_ms(step.advance_ms);
        if (step.init_first) {
            conn.deliver(init(1, 8));
            ASSERT_EQ(only_reply().message.index(), kind::init_response);
        }
        const auto* codec_before = conn.handler()->protocol->get();
        const bool key_before = (*conn.handler()->protocol)->has_shared_key();
        const auto exponentiations = tavix::ser::CryptoContext::exponentiations();
        conn.deliver(std::span<const std::uint8_t>(request->data(), request->size()));
        auto received = conn.take_received();
        if (step.served) {
            ASSERT_EQ(received.size(), 1u);
            ASSERT_EQ(received[0].message.index(), kind::internal_operation_response);
            EXPECT_EQ(received[0].message.get<kind::internal_operation_response>().return_code, 0);
            EXPECT_GT(tavix::ser::CryptoContext::exponentiations(), exponentiations);
            EXPECT_TRUE((*conn.handler()->protocol)->has_shared_key());
        } else {
            EXPECT_TRUE(received.empty());
            EXPECT_EQ(tavix::ser::CryptoContext::exponentiations(), exponentiations);
            EXPECT_EQ(conn.handler()->protocol->get(), codec_before);
            EXPECT_EQ((*conn.handler()->protocol)->has_shared_key(), key_before);
        }
    }
    // Refusals are logged at most once a second: at 0 ms, 9999 ms and 30000 ms.
    const auto errors = logs.messages(spdlog::level::err);
    EXPECT_EQ(
        std::count(errors.begin(), errors.end(),
                   "Failed to establish encryption: too many key exchanges (two at once, then one per 10 s)"),
        3);
}

// An exchange the codec refuses is answered with its reason and logged as a failure, not as an
// established key.
TEST_F(HandlerFixture, RefusedKeyExchangeIsAnsweredAndLoggedAsFailure) {
    conn.deliver_internal(0, Dictionary{{7, Value(1)}});
    auto reply = only_reply();
    ASSERT_EQ(reply.message.index(), kind::internal_operation_response);
    const auto& answer = reply.message.get<kind::internal_operation_response>();
    EXPECT_EQ(answer.return_code, 2);
    EXPECT_EQ(answer.debug_message, "missing client public key param 1");
    EXPECT_TRUE(logged(logs, spdlog::level::err,
                       "Failed to establish encryption: missing client public key param 1"));
    EXPECT_FALSE(logged(logs, spdlog::level::info, "Established encryption"));
    EXPECT_FALSE((*conn.handler()->protocol)->has_shared_key());
}

// A second init leaves a codec as fresh as a new one: the key is gone and encrypted frames no longer
// decode.
TEST_F(HandlerFixture, SecondInitDiscardsTheKey) {
    ASSERT_TRUE(conn.exchange_keys());
    const tavix::ser::IProtocol* before_init = conn.handler()->protocol->get();
    conn.deliver(init(1, 8));
    auto reply = only_reply();
    EXPECT_EQ(reply.message.index(), kind::init_response);
    EXPECT_FALSE((*conn.handler()->protocol)->has_shared_key());
    EXPECT_FALSE((*conn.handler()->protocol)->has_crypto_state());
    // One codec per connection: an init of the version in use resets it rather than building another.
    EXPECT_EQ(conn.handler()->protocol->get(), before_init);

    auto before = logs.messages(spdlog::level::warn).size();
    conn.deliver_operation(12, {}, 0, true);
    EXPECT_TRUE(conn.take_received().empty());
    auto warnings = logs.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), before + 1);
    EXPECT_TRUE(warnings.back().starts_with("Invalid packet (")) << warnings.back();
}

// Neither a frame nor HTTP: logged with its length and the codec's text; the connection stays.
TEST_F(HandlerFixture, UndecodablePayloadIsLoggedAndDropped) {
    const std::uint8_t junk[] = {0x01, 0x02, 0x03};
    conn.deliver(junk);
    auto warnings = logs.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Invalid packet (3 bytes in length) received: ")) << warnings[0];
    EXPECT_GT(warnings[0].size(), std::string("Invalid packet (3 bytes in length) received: ").size());
    EXPECT_EQ(conn.transport->state, RudpConnectionState::connected);
    EXPECT_TRUE(conn.take_received().empty());
}

// Message kinds a client must not send are refused by number.
TEST_F(HandlerFixture, OtherMessageKindsAreRefused) {
    Message event;
    event.emplace<kind::event>().code = 3;
    conn.deliver(event);
    EXPECT_TRUE(logged(logs, spdlog::level::warn, "Invalid message type 4 received"));
    EXPECT_TRUE(conn.take_received().empty());
}

// A handler that records what the base hands on, to see the HTTP-style init's decisions.
class RecordingHandler : public server::HandlerBase {
  public:
    using HandlerBase::HandlerBase;
    void HandleInit(const tavix::ser::InitMessage& init,
                    const tavix::rudp::RudpCommandHeader& header) override {
        inits.push_back(init);
        HandlerBase::HandleInit(init, header);
    }
    void HandleOperationRequest(tavix::ser::OperationRequestMessage&& request, bool encrypted,
                                const tavix::rudp::RudpCommandHeader& header) override {
        requests.push_back(request);
        HandlerBase::HandleOperationRequest(std::move(request), encrypted, header);
    }
    std::vector<tavix::ser::InitMessage> inits;
    std::vector<tavix::ser::OperationRequestMessage> requests;
};

struct HttpInitFixture : HandlerFixture {
    RecordingHandler handler{manager, conn.handler()->peer};

    void post(const std::string& text) {
        tavix::rudp::RudpCommandHeader header;
        header.type = tavix::rudp::RudpCommandType::Reliable;
        tavix::rudp::RudpCommand command(
            header,
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        handler.HandlePacket(std::move(command));
    }
};

// The init carried as HTTP text: protocol, client version and an optional token in the body.
TEST_F(HttpInitFixture, HttpStyleInitTable) {
    struct Case {
        const char* name;
        std::string query;
        std::string body;
        std::uint8_t major, minor;
        std::uint8_t v_major, v_minor, v_build, v_revision;
        std::string app;
        const char* token;  // null: no authentication
    };
    const Case cases[] = {
        {"v16 with version", "init&protocol=BinaryV16&clientversion=1.2.3.4", "", 1, 6, 1, 2, 3, 4, "",
         nullptr},
        {"defaults", "init", "", 1, 8, 4, 1, 8, 6, "", nullptr},
        {"three parts keep defaults", "init&clientversion=1.2.3", "", 1, 8, 4, 1, 8, 6, "", nullptr},
        {"five parts keep defaults", "init&clientversion=1.2.3.4.5", "", 1, 8, 4, 1, 8, 6, "", nullptr},
        {"wrapping and junk parts", "init&clientversion=300.-1.x1.", "", 1, 8, 44, 255, 0, 0, "", nullptr},
        {"app id", "init&app=my-app", "", 1, 8, 4, 1, 8, 6, "my-app", nullptr},
        {"protocol name of wrong length keeps default", "init&protocol=BinaryV160", "", 1, 8, 4, 1, 8, 6, "",
         nullptr},
        {"token after two characters", "init", "xxTOK", 1, 8, 4, 1, 8, 6, "", "TOK"},
        {"body of four characters", "init", "xxTO", 1, 8, 4, 1, 8, 6, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handler.inits.clear();
        handler.requests.clear();
        post("POST /?" + c.query + " HTTP/1.1\r\nHost: x\r\n\r\n" + c.body);
        ASSERT_EQ(handler.inits.size(), 1u);
        const auto& init = handler.inits[0];
        EXPECT_EQ(init.protocol_major, c.major);
        EXPECT_EQ(init.protocol_minor, c.minor);
        EXPECT_EQ(init.client_version_major, c.v_major);
        EXPECT_EQ(init.client_version_minor, c.v_minor);
        EXPECT_EQ(init.client_version_build, c.v_build);
        EXPECT_EQ(init.client_version_revision, c.v_revision);
        EXPECT_EQ(init.init_b2, 15);
        EXPECT_EQ(init.app_id, c.app);
        if (c.token) {
            ASSERT_EQ(handler.requests.size(), 1u);
            EXPECT_EQ(handler.requests[0].opcode, 231);
            EXPECT_EQ(handler.requests[0].parameters.get_or_null(221), Value(std::string(c.token)));
        } else {
            EXPECT_TRUE(handler.requests.empty());
        }
        // Reset to the default codec for the next case.
        *handler.protocol = std::make_unique<tavix::ser::BinaryV18>();
        conn.take_received();
    }
}

// GET, another path or no "init" key: refused with one warning, nothing handed on.
TEST_F(HttpInitFixture, HttpRequestsThatAreNotInits) {
    const std::string texts[] = {"GET /?init HTTP/1.1\r\n\r\n", "POST /x?init HTTP/1.1\r\n\r\n",
                                 "POST /?app=a HTTP/1.1\r\n\r\n"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        auto before = logs.messages(spdlog::level::warn).size();
        post(text);
        auto warnings = logs.messages(spdlog::level::warn);
        ASSERT_EQ(warnings.size(), before + 1);
        EXPECT_EQ(warnings.back(), "Invalid HTTP request received");
        EXPECT_TRUE(handler.inits.empty());
    }
}

// A protocol mismatch disconnects; the token in the body must then stay unused, or its record
// would be taken for a connection that is already gone.
TEST_F(HttpInitFixture, MismatchHandsNoTokenOn) {
    post("POST /?init&protocol=BinaryV17 HTTP/1.1\r\n\r\nxxTOKEN");
    EXPECT_EQ(conn.transport->state, RudpConnectionState::disconnected);
    EXPECT_TRUE(handler.requests.empty());
}

// Whole signed 32-bit decimals only, taken modulo 256.
TEST(ParseVersionPart, Table) {
    struct Case {
        const char* text;
        std::uint8_t value;
    };
    const Case cases[] = {{"0", 0},    {"1", 1},  {"255", 255},        {"256", 0},        {"300", 44},
                          {"-1", 255}, {"x1", 0}, {"1x", 0},           {"", 0},           {"+1", 0},
                          {" 1", 0},   {"-", 0},  {"2147483647", 255}, {"2147483648", 0}, {"-2147483647", 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(server::parse_version_part(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(ConnectionStateName, Table) {
    using S = RudpConnectionState;
    EXPECT_EQ(server::connection_state_name(S::disconnected), "disconnected");
    EXPECT_EQ(server::connection_state_name(S::connecting), "connecting");
    EXPECT_EQ(server::connection_state_name(S::connected), "connected");
    EXPECT_EQ(server::connection_state_name(S::disconnecting), "disconnecting");
    EXPECT_EQ(server::connection_state_name(S::stale), "stale");
    EXPECT_EQ(server::connection_state_name(static_cast<S>(9)), "in unknown state");
}

}  // namespace
