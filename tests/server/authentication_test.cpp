/*
 * Drives a name server through its authentication and region operations, then checks what the
 * client receives and what the server keeps. Most tests connect a TestClient to an AuthWorld;
 * those about handler removal and token expiry build a ServerManager with a FakeClock and run the
 * due tasks by hand. The state that links connections is the persistent_peers store: when an
 * authenticated connection goes, its record lands there, and a later connection can claim it by
 * sending the token under key 221. A test must therefore let the removal finish, with settle() or
 * run_due_task(), before it looks at the store or reuses a token.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "authentication.hpp"
#include "serialization/crypto_context.hpp"
#include "server_manager.hpp"
#include "support/auth_world.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/server_connection.hpp"

namespace {

using support::auth_parameters;
using support::AuthWorld;
using support::TestClient;
using tavix::rudp::RudpConnectionState;
using tavix::ser::Dictionary;
using tavix::ser::Value;
namespace kind = tavix::ser::message_kind;

// The 62 characters a token may contain. The string is used as a set, so its order has no effect.
constexpr std::string_view token_alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Upper case only: a generated user id containing a lower-case "a" to "f" fails the check.
constexpr std::string_view hex_digits = "0123456789ABCDEF";

// An empty text passes, because it has no character outside the alphabet. Callers check the length
// separately.
bool only_of(const std::string& text, std::string_view alphabet) {
    return text.find_first_not_of(alphabet) == std::string::npos;
}

// Returns a reference rather than a copy, so the response has to outlive its use. A caller that
// needs the text for longer copies it into a std::string.
const std::string& text_of(const tavix::ser::OperationResponseMessage& response, unsigned char key) {
    return response.parameters.get_or_null(key).get<std::string>();
}

// Compares complete messages: a line that merely contains the text does not count.
bool logged(const support::LogCapture& logs, spdlog::level::level_enum level, const std::string& text) {
    const auto messages = logs.messages(level);
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

// The return code a new connection gets for Authenticate with `token`; -1 when none arrived.
int token_answer(AuthWorld& world, const std::string& token) {
    // A connection of its own is needed per call, because a refusal closes it and a success ties
    // the token's record to it.
    auto client = world.connected_client();
    if (!client) {
        // Callers compare the result with 0 or 32753, so a failed connection or a lost answer
        // cannot pass as either outcome.
        return -1;
    }
    // The token is sent without an ApplicationId, since the stored record already knows its App.
    auto response = support::authenticate(*client, Dictionary{{221, Value(token)}});
    return response ? response->return_code : -1;
}

// A configuration without ports that still names a master server for clients (a skipped entry).
server::ServerManagerConfig config_with_master() {
    auto config = support::quiet_config();
    auto master = support::entry_of(server::ServerType::MasterServer, 5055);
    master.external_address = AuthWorld::master_address;
    master.skip = true;
    // Replaces the whole list, so the master entry is the one server this configuration names.
    config.servers = {master};
    return config;
}

// The capture is a fixture member, so it exists before a test body creates its world and outlives
// that world. Lines logged during start and shutdown are therefore captured too.
struct NameServer : ::testing::Test {
    support::LogCapture logs;
};

TEST_F(NameServer, AuthenticateAnswersTokenUserIdAndMasterAddress) {
    AuthWorld world;
    // With both modes at 0 the given user id is accepted without a provider and comes back
    // unchanged, which is why "alice" is expected below.
    world.sql(
        "INSERT INTO app_settings (appid, auth_mode, custom_anonymous_uid_mode) VALUES ('game', 0, 0);");
    auto client = world.connected_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->init());
    auto response = support::authenticate(*client, auth_parameters("game", "1.0", std::nullopt, "alice"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->return_code, 0);
    EXPECT_FALSE(response->debug_message.has_value());
    const auto& token = text_of(*response, 221);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_TRUE(only_of(token, token_alphabet)) << token;
    EXPECT_EQ(text_of(*response, 225), "alice");
    EXPECT_EQ(text_of(*response, 230), AuthWorld::master_address);
    // The answer holds exactly keys 221, 225 and 230, so an additional parameter would fail here.
    EXPECT_EQ(response->parameters.size(), 3u);
    EXPECT_TRUE(logged(logs, spdlog::level::info, "Client is using app game (version 1.0)"));
    EXPECT_TRUE(logged(logs, spdlog::level::info, "Client has authenticated as: alice"));

    // The connection stays open and authenticated: a second 230 is "Already authenticated".
    EXPECT_TRUE(client->time_ping().has_value());
    // A ping has made a full round trip since the answer, so this is more than the state at the
    // moment the answer arrived.
    EXPECT_EQ(client->state(), RudpConnectionState::connected);
    auto again = support::authenticate(*client, auth_parameters("game"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->return_code, -3);
    EXPECT_EQ(again->debug_message, "Already authenticated");
}

// Every refusal arrives with its code and text, carries no parameters and is followed by the
// server closing the connection, which holds no record afterwards.
TEST_F(NameServer, RefusalsTable) {
    // A case describes the whole situation: database rows, earlier clients and the refused
    // request. Trailing members have defaults, so rows that are not about limits leave them out.
    struct Case {
        const char* name;
        const char* sql;  // rows of the settings database
        Dictionary parameters;
        std::int16_t code;
        const char* text;
        // Zero means no server-wide limit: rows with zero get past that check and are refused for
        // their own reason.
        std::uint32_t max_connections = 0;
        // Clients of `app` authenticated before the refused one: stored (they left) or live.
        int stored = 0;
        int live = 0;
    };
    // The app limit counts stored records and live connections together. The rows reach 2 as 2 +
    // 0, 0 + 2 and 1 + 1, and the next client is refused in all three.
    const char* limited = "INSERT INTO app_settings (appid, auth_mode, max_peers) VALUES ('game', 0, 2);";
    // Mode 0 lets an ordinary request through, so its rows fail for other reasons. Mode 1 refuses
    // a custom type that lacks a user id or an allowed provider. Mode 2 also refuses type 0, even
    // when a user id is given.
    const char* weak = "INSERT INTO app_settings (appid, auth_mode) VALUES ('game', 0);";
    const char* anonymous = "INSERT INTO app_settings (appid, auth_mode) VALUES ('game', 1);";
    const char* strict = "INSERT INTO app_settings (appid, auth_mode) VALUES ('game', 2);";
    // The secret is a marker word: the loop at the end of the test searches the captured log lines
    // for it.
    const char* provider_allowed =
        "INSERT INTO auth_providers (appid, auth_type, is_allowed, secret) VALUES ('game', 1, 1, 'hidden');";
    const char* provider_refused =
        "INSERT INTO auth_providers (appid, auth_type, is_allowed) VALUES ('game', 1, 0);";
    // These joined strings must outlive the table below, which keeps raw pointers obtained from
    // c_str().
    const std::string strict_with_allowed = std::string(strict) + provider_allowed;
    const std::string anonymous_with_refused = std::string(anonymous) + provider_refused;
    // There is no row for "game" here, so the settings and the provider both come from the
    // "unknown" row.
    const std::string unknown_with_allowed =
        std::string("INSERT INTO app_settings (appid, auth_mode) VALUES ('unknown', 2);") +
        "INSERT INTO auth_providers (appid, auth_type, is_allowed) VALUES ('unknown', 1, 1);";
    // The rows also show which check comes first. A request with key 221 is judged on its token,
    // even if that value is null or an app id is sent as well: a null token beside "game" gives
    // -2, and an unknown token beside "none" gives 32753. Without key 221, the ApplicationId is
    // required before the type of key 217 matters.
    const Case cases[] = {
        {"server-wide limit", weak, auth_parameters("game"), 32757, "Max CCU of 2 reached", 2, 0, 2},
        {"app limit from stored records", limited, auth_parameters("game"), 32757, "Max CCU of 2 reached", 0,
         2, 0},
        {"app limit from live connections", limited, auth_parameters("game"), 32757, "Max CCU of 2 reached",
         0, 0, 2},
        {"app limit from both", limited, auth_parameters("game"), 32757, "Max CCU of 2 reached", 0, 1, 1},
        {"token null", weak, Dictionary{{221, Value()}, {224, Value("game")}}, -2,
         "Invalid null for required parameter 'Token' (wire_key=221), expected type string."},
        {"token as byte[]", weak, Dictionary{{221, Value(std::vector<unsigned char>{1, 2})}}, -2,
         "Type mismatch for parameter 'Token' (wire_key=221): expected string, got byte[]."},
        {"no token and no app id, bad type too", weak, Dictionary{{217, Value(5)}}, -2,
         "Missing required parameter 'ApplicationId' (wire_key=224), expected type string."},
        {"auth type as int32", weak, Dictionary{{224, Value("game")}, {217, Value(1)}}, -2,
         "Type mismatch for parameter 'ClientAuthenticationType' (wire_key=217): expected byte, got int32."},
        {"parameters not a string", weak, Dictionary{{224, Value("game")}, {216, Value(true)}}, -2,
         "Type mismatch for parameter 'ClientAuthenticationParameters' (wire_key=216): expected string, got "
         "bool."},
        {"unknown token", weak, Dictionary{{221, Value("NOSUCHTOKEN")}}, 32753,
         "Authentication failure: Got no persistent peer data"},
        {"unknown token with an invalid app id", "",
         Dictionary{{221, Value("NOSUCHTOKEN")}, {224, Value("none")}}, 32753,
         "Authentication failure: Got no persistent peer data"},
        {"invalid app id", weak, auth_parameters("other"), 32767, "Invalid app id"},
        {"anonymous mode, custom type, no user id", anonymous, auth_parameters("game", "1.0", 1), 32767,
         "User ID is required for custom authentication"},
        {"anonymous mode, custom type, empty user id", anonymous, auth_parameters("game", "1.0", 1, ""),
         32767, "User ID is required for custom authentication"},
        {"anonymous mode, custom type, no provider row", anonymous, auth_parameters("game", "1.0", 1, "u"),
         32755, "Authentication provider is not allowed"},
        {"anonymous mode, provider not allowed", anonymous_with_refused.c_str(),
         auth_parameters("game", "1.0", 1, "u"), 32755, "Authentication provider is not allowed"},
        {"strict mode, anonymous type", strict, auth_parameters("game"), 32755,
         "Anonymous authentication is not allowed"},
        {"strict mode, anonymous type with a user id", strict, auth_parameters("game", "1.0", 0, "u"), 32755,
         "Anonymous authentication is not allowed"},
        {"strict mode, allowed provider", strict_with_allowed.c_str(), auth_parameters("game", "1.0", 1, "u"),
         32755, "Authentication plugins are disabled"},
        {"strict mode, provider of another type", strict_with_allowed.c_str(),
         auth_parameters("game", "1.0", 2, "u"), 32755, "Authentication provider is not allowed"},
        // The provider is looked up under the appid the settings came from: the fallback's.
        {"fallback row's provider", unknown_with_allowed.c_str(), auth_parameters("game", "1.0", 1, "u"),
         32755, "Authentication plugins are disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world per case keeps connections and records of one case from counting towards the
        // limits of the next. MaxConnections is set through the callback, as part of the
        // configuration.
        AuthWorld world(
            [&](server::ServerManagerConfig& config) { config.MaxConnections = c.max_connections; });
        world.sql(c.sql);
        // Owning the clients here keeps their connections open until the case ends; destroying one
        // earlier would lower the live count.
        std::vector<std::unique_ptr<TestClient>> others;
        // The leaving clients come first. With stored = 1 and live = 1, the client of i = 0
        // authenticates and disconnects, and the client of i = 1 stays. Both must be accepted, so
        // that the limit is met by the request under test and not during the setup.
        for (int i = 0; i < c.stored + c.live; ++i) {
            auto other = world.connected_client();
            ASSERT_TRUE(other);
            auto accepted = support::authenticate(*other, auth_parameters("game"));
            ASSERT_TRUE(accepted.has_value());
            ASSERT_EQ(accepted->return_code, 0) << accepted->debug_message.value_or("");
            if (i < c.stored) {
                other->disconnect();
                // Lets the server finish with the departed client, so that its record is in the
                // store before the next one connects.
                world.settle();
            } else {
                others.push_back(std::move(other));
            }
        }
        // Records of live connections are not in the store, so its size equals the number of
        // clients that left.
        ASSERT_EQ(world.manager->persistent_peers.size(), static_cast<std::size_t>(c.stored));

        auto client = world.connected_client();
        ASSERT_TRUE(client);
        auto response = support::authenticate(*client, c.parameters);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->return_code, c.code);
        EXPECT_EQ(response->debug_message, c.text);
        EXPECT_TRUE(response->parameters.empty());
        // The close is awaited after the response has been read, which shows that the refusal
        // reaches the client before the connection goes.
        EXPECT_TRUE(support::wait_disconnected(*client));
        // The refused connection leaves nothing in the store.
        world.settle();
        // An unchanged count also shows that the refusal did not use up a record left by an
        // earlier client.
        EXPECT_EQ(world.manager->persistent_peers.size(), static_cast<std::size_t>(c.stored));
    }
    // The provider's secret never reaches a log line.
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.message.find("hidden"), std::string::npos) << record.message;
    }
}

// A connection that has disconnected but whose handler is not yet removed still counts against
// MaxConnections.
TEST(ConnectionLimit, DisconnectedHandlerNotYetRemovedCounts) {
    // The test moves the time and runs the tasks itself, so it can stop between a disconnect and
    // the removal of the handler.
    support::FakeClock clock;
    support::LogCapture logs;
    auto config = config_with_master();
    config.MaxConnections = 2;
    server::ServerManager manager(std::move(config));
    const auto entry = support::entry_of(server::ServerType::NameServer, 5058);
    support::ServerConnection first(manager, entry, 1, 40001);
    support::ServerConnection second(manager, entry, 2, 40002);
    // Neither of the first two connections has sent Authenticate, so the limit counts connections
    // as such and not authenticated users.
    first.transport->disconnect(true);
    ASSERT_EQ(manager.handlers.size(), 2u);  // the removal task has not run

    support::ServerConnection third(manager, entry, 3, 40003);
    Dictionary parameters{{224, Value("game")}};
    // The two earlier handlers, one of them disconnected, already fill the limit of 2, so this
    // request is refused.
    third.deliver_operation(230, parameters);
    auto received = third.take_received();
    ASSERT_EQ(received.size(), 1u);
    const auto& response = received[0].message.get<kind::operation_response>();
    EXPECT_EQ(response.return_code, 32757);
    EXPECT_EQ(response.debug_message, "Max CCU of 2 reached");
    EXPECT_EQ(third.transport->state, RudpConnectionState::disconnected);

    // Once the removals have run, a fourth connection is served.
    clock.advance_ms(1);
    // Two handlers await removal, those of the first and the third connection. Taking 2 from 3
    // leaves the second connection's handler.
    manager.run_due_task();
    manager.run_due_task();
    ASSERT_EQ(manager.handlers.size(), 1u);
    // One handler remains and this connection makes two, which is within the limit of 2.
    support::ServerConnection fourth(manager, entry, 4, 40004);
    fourth.deliver_operation(230, parameters);
    // Assigning to received replaces the messages that response refers to, so response must not be
    // used from here on.
    received = fourth.take_received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message.get<kind::operation_response>().return_code, 0);
}

TEST_F(NameServer, UserIdsTable) {
    // A row sets either prefix or exact. An empty prefix is not the same as null: it expects an id
    // that is generated from its first character.
    struct Case {
        const char* name;
        const char* app;
        std::optional<std::string> user_id;
        const char* prefix;  // the generated part follows it; null: the id is `exact`
        const char* exact;
        std::optional<std::uint8_t> auth_type = std::nullopt;
    };
    // Mode 0 takes the given id as it is, mode 1 puts the prefix in front of it, and mode 2
    // discards it for a generated one. In modes 0 and 1 an empty id is treated like a missing one.
    // For example "bob" becomes "p-bob" under m1, but "q-" plus 32 hex digits under m2.
    const Case cases[] = {
        {"mode 0, given", "m0", std::string("bob"), nullptr, "bob"},
        // Weak mode takes a custom type unverified, as if anonymous.
        {"weak mode, custom type 5", "m0", std::string("bob"), nullptr, "bob", 5},
        {"mode 0, absent", "m0", std::nullopt, "", nullptr},
        {"mode 0, empty", "m0", std::string(""), "", nullptr},
        {"mode 1, given", "m1", std::string("bob"), nullptr, "p-bob"},
        {"mode 1, absent", "m1", std::nullopt, "p-", nullptr},
        {"mode 1, empty", "m1", std::string(""), "p-", nullptr},
        {"mode 2 ignores a given id", "m2", std::string("bob"), "q-", nullptr},
        {"mode 2, absent", "m2", std::nullopt, "q-", nullptr},
        {"mode 1 with an empty prefix", "m1e", std::string("bob"), nullptr, "bob"},
        // Without a row the fallback row's mode and prefix apply.
        {"fallback row", "other", std::nullopt, "anon-", nullptr},
    };
    AuthWorld world;
    // The m0 row has the prefix "x-" although mode 0 does not use it, so a prefix added by mistake
    // would show in the result.
    world.sql(
        "INSERT INTO app_settings (appid, auth_mode, custom_anonymous_uid_mode, anonymous_uid_prefix) VALUES "
        "('m0', 0, 0, 'x-'), ('m1', 0, 1, 'p-'), ('m2', 0, 2, 'q-'), ('m1e', 0, 1, ''), ('unknown', 0, 2, "
        "'anon-');");
    // Collects the generated parts without their prefixes, so a repeat is noticed even between
    // apps with different prefixes.
    std::set<std::string> generated;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = world.connected_client();
        ASSERT_TRUE(client);
        auto response = support::authenticate(*client, auth_parameters(c.app, "1.0", c.auth_type, c.user_id));
        ASSERT_TRUE(response.has_value());
        // Stops the test on a refusal, because the user id read next belongs to a successful
        // answer.
        ASSERT_EQ(response->return_code, 0) << response->debug_message.value_or("");
        const auto& user_id = text_of(*response, 225);
        if (c.exact) {
            EXPECT_EQ(user_id, c.exact);
        } else {
            const std::string prefix = c.prefix;
            // This has to be an ASSERT: substr below throws if the id is shorter than the prefix.
            // For "anon-" the expected size is 5 + 32 = 37.
            ASSERT_EQ(user_id.size(), prefix.size() + 32) << user_id;
            EXPECT_TRUE(user_id.starts_with(prefix)) << user_id;
            EXPECT_TRUE(only_of(user_id.substr(prefix.size()), hex_digits)) << user_id;
            // insert reports false in second when the value is already in the set.
            EXPECT_TRUE(generated.insert(user_id.substr(prefix.size())).second) << "repeated " << user_id;
        }
        client->disconnect();
    }
}

// A client that names no version is logged with "(null)" and served under the stand-in version.
TEST_F(NameServer, MissingAppVersion) {
    AuthWorld world({}, false);
    auto client = world.connected_client();
    ASSERT_TRUE(client);
    auto response = support::authenticate(*client, auth_parameters("game", std::nullopt));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->return_code, 0);
    EXPECT_TRUE(logged(logs, spdlog::level::info, "Client is using app game (version (null))"));
    // The App is looked up by id and version together, so this text must match the one the server
    // uses character for character.
    EXPECT_TRUE(server::App::find(*world.manager, "game", "(poor attempt at emulating null app version)"));
}

TEST_F(NameServer, TokenMovesToTheNextConnectionAndIsReissued) {
    AuthWorld world({}, false);
    auto first = world.connected_client();
    ASSERT_TRUE(first);
    auto response = support::authenticate(*first, auth_parameters("game", "1.0", std::nullopt, "carol"));
    ASSERT_TRUE(response.has_value());
    // Copied, because the token is compared and sent again after further requests.
    const std::string token = text_of(*response, 221);
    first->disconnect();
    // The record reaches the store when the server has dealt with the disconnect; asking earlier
    // could find no record for the token.
    world.settle();
    ASSERT_EQ(world.manager->persistent_peers.size(), 1u);

    auto second = world.connected_client();
    ASSERT_TRUE(second);
    // 231 is served like 230; the record's user id and App come with the token.
    auto taken = support::authenticate(*second, Dictionary{{221, Value(token)}}, 231);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->return_code, 0);
    EXPECT_EQ(text_of(*taken, 225), "carol");
    const auto& reissued = text_of(*taken, 221);
    EXPECT_EQ(reissued.size(), 32u);
    EXPECT_NE(reissued, token);
    // The record was moved out of the store, not copied, and the second connection holds it while
    // it stays open.
    EXPECT_TRUE(world.manager->persistent_peers.empty());

    // The old token is gone: the record now travels under the new one.
    EXPECT_EQ(token_answer(world, token), 32753);
}

// A token works until its record's 30 s have passed, and not after.
TEST(TokenExpiry, RefusedAfterThirtySeconds) {
    // The two waits lie 1 ms on either side of the limit: 29,999 ms must give 0 and 30,001 ms must
    // give 32753. The exact value of 30,000 ms is not covered.
    for (const std::int64_t wait_ms : {29'999, 30'001}) {
        SCOPED_TRACE(wait_ms);
        support::FakeClock clock;
        support::LogCapture logs;
        server::ServerManager manager(config_with_master());
        const auto entry = support::entry_of(server::ServerType::NameServer, 5058);
        // Declared outside the block, because the first connection and its messages end with that
        // block while the token is needed later.
        std::string token;
        {
            support::ServerConnection first(manager, entry, 1, 40001);
            first.deliver_operation(230, Dictionary{{224, Value("game")}});
            auto received = first.take_received();
            ASSERT_EQ(received.size(), 1u);
            token = received[0]
                        .message.get<kind::operation_response>()
                        .parameters.get_or_null(221)
                        .get<std::string>();
            first.transport->disconnect(true);
            // This millisecond makes the removal due. In the first round the token is thus
            // presented 30,000 ms after the disconnect but 29,999 ms after the removal, and it is
            // still accepted.
            clock.advance_ms(1);
            // Runs the removal, which puts the record into the store; without it the size check
            // below would find nothing.
            manager.run_due_task();
        }
        ASSERT_EQ(manager.persistent_peers.size(), 1u);
        // The test runs no due task after this step, so the refusal does not depend on a clean-up
        // task having been run by hand.
        clock.advance_ms(wait_ms);
        support::ServerConnection second(manager, entry, 2, 40002);
        second.deliver_operation(230, Dictionary{{221, Value(token)}});
        auto received = second.take_received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].message.get<kind::operation_response>().return_code,
                  wait_ms < 30'000 ? 0 : 32753);
    }
}

// A failed HTTP-style init must not spend the token it carries: the client's next try works.
TEST_F(NameServer, TokenSurvivesAFailedHttpInit) {
    AuthWorld world({}, false);
    auto first = world.connected_client();
    ASSERT_TRUE(first);
    auto response = support::authenticate(*first, auth_parameters("game"));
    ASSERT_TRUE(response.has_value());
    const std::string token = text_of(*response, 221);
    first->disconnect();
    world.settle();

    auto mismatched = world.connected_client();
    ASSERT_TRUE(mismatched);
    // After the blank line that ends the headers, the body is "xx" followed by the token, so the
    // failing request really does carry a valid token.
    const std::string http = "POST /?init&protocol=BinaryV17 HTTP/1.1\r\n\r\nxx" + token;
    // The span is a view of the bytes in http and owns nothing; the cast just presents the
    // characters as unsigned bytes.
    ASSERT_TRUE(mismatched->send_raw(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(http.data()), http.size())));
    EXPECT_TRUE(support::wait_disconnected(*mismatched));
    world.settle();
    // The record is still stored after the failed connection has gone.
    EXPECT_EQ(world.manager->persistent_peers.size(), 1u);

    // The count alone would not show that the record still answers to the same token, so the token
    // is spent here.
    EXPECT_EQ(token_answer(world, token), 0);
}

TEST_F(NameServer, GetRegionsBeforeAuthenticationOnly) {
    AuthWorld world(
        [](server::ServerManagerConfig& config) {
            config.regions = {"eu", "us", "asia"};
        },
        false);
    auto client = world.connected_client();
    ASSERT_TRUE(client);
    // Keys must be exchanged first, because the requests below are sent encrypted.
    ASSERT_TRUE(client->exchange_keys());
    // Asked encrypted, answered plain.
    ASSERT_TRUE(client->send_operation(220, {}, true));
    // The whole message is awaited, not just the response, because the encrypted flag is on the
    // message.
    auto message = client->wait_message([](const tavix::ser::Message& m) {
        return m.index() == kind::operation_response && m.get<kind::operation_response>().opcode == 220;
    });
    ASSERT_TRUE(message.has_value());
    EXPECT_FALSE(message->encrypted);
    const auto& regions = message->get<kind::operation_response>();
    EXPECT_EQ(regions.return_code, 0);
    EXPECT_EQ(regions.parameters.get_or_null(210), Value(std::vector<std::string>{"eu", "us", "asia"}));
    // The two arrays run in parallel, one address per region. With a single master server, the
    // three regions get the same address.
    EXPECT_EQ(regions.parameters.get_or_null(230),
              Value(std::vector<std::string>(3, std::string(AuthWorld::master_address))));

    // Authenticate sent encrypted is answered encrypted.
    ASSERT_TRUE(client->send_operation(230, auth_parameters("game"), true));
    auto auth = client->wait_message([](const tavix::ser::Message& m) {
        return m.index() == kind::operation_response && m.get<kind::operation_response>().opcode == 230;
    });
    ASSERT_TRUE(auth.has_value());
    EXPECT_TRUE(auth->encrypted);
    EXPECT_EQ(auth->get<kind::operation_response>().return_code, 0);

    // The same operation was answered above; having authenticated is what makes it unsupported
    // now.
    ASSERT_TRUE(client->send_operation(220));
    auto after = client->wait_response(220);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->return_code, -2);
    EXPECT_EQ(after->debug_message, "Unsupported operation 220");
}

TEST_F(NameServer, EmptyRegionListGivesTwoEmptyArrays) {
    AuthWorld world({}, false);
    // The list is emptied on the manager itself, before the client connects and asks.
    world.manager->regions.clear();
    auto client = world.connected_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_operation(220));
    auto regions = client->wait_response(220);
    ASSERT_TRUE(regions.has_value());
    // Both keys must hold an empty string array. A missing key would read as null and fail the
    // comparison.
    EXPECT_EQ(regions->parameters.get_or_null(210), Value(std::vector<std::string>{}));
    EXPECT_EQ(regions->parameters.get_or_null(230), Value(std::vector<std::string>{}));
}

TEST_F(NameServer, TransportProtocolPicksTheProxyAddress) {
    struct Case {
        const char* name;
        // Without a value, the client sends no transport message and the row expects the plain
        // external address.
        std::optional<std::uint8_t> transport;
        const char* address;
    };
    const Case cases[] = {
        {"UDP", std::nullopt, AuthWorld::master_address},
        {"WebSocket", 2, "wss://master.example:443"},
        {"TCP without a TCP proxy", 1, AuthWorld::master_address},
    };
    AuthWorld world(
        [](server::ServerManagerConfig& config) {
            // Index 1 is the master server's entry in this configuration. It gets a WebSocket
            // proxy and no other, so a client reporting TCP falls back to the external address.
            config.servers[1].proxies = {{tavix::ITransportProtocol::WebSocket, "wss://master.example:443"}};
        },
        false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = world.connected_client();
        ASSERT_TRUE(client);
        if (c.transport) {
            // The transport must be reported before Authenticate, because the address is part of
            // that answer.
            ASSERT_TRUE(client->send_internal(255, Dictionary{{1, Value(*c.transport)}}));
        }
        auto response = support::authenticate(*client, auth_parameters("game"));
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(text_of(*response, 230), c.address);
        client->disconnect();
    }
}

TEST_F(NameServer, RequestOnChannelOneGetsNoAnswer) {
    AuthWorld world({}, false);
    auto client = world.connected_client();
    ASSERT_TRUE(client);
    // The last argument is the channel. The same operations are answered when it is left out.
    ASSERT_TRUE(client->send_operation(230, auth_parameters("game"), false, 1));
    ASSERT_TRUE(client->send_operation(220, {}, false, 1));
    // The second request has also had these 300 ms to be answered, so a short wait is enough for
    // it below.
    EXPECT_FALSE(client->wait_response(230, std::chrono::milliseconds(300)).has_value());
    EXPECT_FALSE(client->wait_response(220, std::chrono::milliseconds(10)).has_value());
    // The requests are ignored rather than punished: the connection stays up.
    EXPECT_EQ(client->state(), RudpConnectionState::connected);
}

// Without any master-server address a successful authentication cannot be completed: the client is
// disconnected with the critical log, and its record still goes to the store.
TEST_F(NameServer, NoMasterAddressEndsInCriticalLogAndStoresTheRecord) {
    AuthWorld world([](server::ServerManagerConfig& config) { config.servers[1].external_address.clear(); },
                    false);
    auto client = world.connected_client();
    ASSERT_TRUE(client);
    // Only sent, not awaited as an answer, because the expected outcome is a disconnect.
    ASSERT_TRUE(client->send_operation(230, auth_parameters("game", "1.0", std::nullopt, "dave")));
    EXPECT_TRUE(support::wait_disconnected(*client));
    // The client is given no error response; the reason appears in the server's log alone.
    EXPECT_TRUE(client->inbox.empty());
    world.settle();
    EXPECT_TRUE(
        logged(logs, spdlog::level::critical,
               "Disconnecting due to uncaught exception in RUDP command handler: No server configuration "
               "found for MasterServer"));
    ASSERT_EQ(world.manager->persistent_peers.size(), 1u);
    // The user id was already settled when the address lookup failed, so the stored record carries
    // it.
    EXPECT_EQ(world.manager->persistent_peers.front().user_id, "dave");
}

// The master-server picks come from a generator with a fixed seed: two runs of the binary hand out
// the same sequence, and a region list may name different masters.
TEST(NameServerExecutable, MasterPicksRepeatFromRunToRun) {
    // Each run adds nine addresses: eight from the region list and one from Authenticate.
    std::vector<std::vector<std::string>> runs;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Declared before the process, so it is destroyed after it and the directory outlives the
        // running server.
        support::TempDir dir;
        // The ports may differ between runs. The comparison still works, because the clients are
        // given the fixed external addresses and not these ports.
        const auto name = support::free_udp_port();
        const auto master_a = support::free_udp_port();
        const auto master_b = support::free_udp_port();
        dir.write("config.yml",
                  "NoBanner: true\nRegions: [eu, us, asia, jp, au, kr, in, za]\nServers:\n"
                  "  NameServer:\n    - port: " +
                      std::to_string(name) + "\n  MasterServer:\n    - port: " + std::to_string(master_a) +
                      "\n      external_address: 192.0.2.1:5055\n    - port: " + std::to_string(master_b) +
                      "\n      external_address: 192.0.2.2:5055\n");
        support::ServerProcess process(dir.path());
        // Connecting before this line appears could fail, since the server may not be listening
        // yet.
        ASSERT_TRUE(process.wait_for_output("Starting NameServer on port " + std::to_string(name)))
            << process.out() << process.err();
        TestClient client;
        ASSERT_TRUE(client.connect(name));
        ASSERT_TRUE(client.send_operation(220));
        auto regions = client.wait_response(220);
        ASSERT_TRUE(regions.has_value());
        runs.push_back(regions->parameters.get_or_null(230).get<std::vector<std::string>>());
        ASSERT_TRUE(client.send_operation(230, auth_parameters("game")));
        auto auth = client.wait_response(230);
        ASSERT_TRUE(auth.has_value());
        // The ninth address continues the same sequence of picks after the region list.
        runs.back().push_back(text_of(*auth, 230));
    }
    EXPECT_EQ(runs[0], runs[1]);
    const std::set<std::string> distinct(runs[0].begin(), runs[0].end());
    // Both masters must turn up among the nine addresses. As the sequence repeats from run to run,
    // this does not vary by chance.
    EXPECT_EQ(distinct, (std::set<std::string>{"192.0.2.1:5055", "192.0.2.2:5055"}));
}

// A client that repeats init and key exchange gets two exchanges answered and no more: the third
// costs the server no exponentiation and gets no answer.
TEST_F(NameServer, RepeatedInitAndExchangeIsServedWithinItsBudget) {
    AuthWorld world({}, false);
    auto client = world.connected_client();
    ASSERT_TRUE(client);
    // One key pair for every request, so that the client side adds no exponentiation below.
    const auto request = client->codec->make_key_exchange_request();
    ASSERT_TRUE(request.has_value());
    // The counter is static and so shared by the whole process; the test therefore uses a
    // difference. It is read after the client has made its key pair, which leaves that work out.
    const auto before = tavix::ser::CryptoContext::exponentiations();
    int answered = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(client->init());
        // The prepared bytes are sent raw, so the client does not build a new request in each
        // round.
        ASSERT_TRUE(client->send_raw(std::span<const std::uint8_t>(request->data(), request->size())));
        const auto answer =
            client->wait_internal_response(0, std::chrono::milliseconds(round < 2 ? 3000 : 200));
        if (answer) {
            EXPECT_EQ(answer->return_code, 0);
            ++answered;
        }
    }
    EXPECT_EQ(answered, 2);
    // A fresh codec after each init: its own key pair and the shared secret, two per exchange.
    EXPECT_EQ(tavix::ser::CryptoContext::exponentiations() - before, 4u);
    // Going over the budget costs the client its answer but not its connection.
    EXPECT_EQ(client->state(), RudpConnectionState::connected);
}

TEST(UserId, ThirtyTwoHexDigits) {
    std::set<std::string> seen;
    // A hundred ids make a repeat visible if the generator were to return a constant or a short
    // cycle.
    for (int i = 0; i < 100; ++i) {
        const auto id = server::generate_user_id();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_TRUE(only_of(id, hex_digits)) << id;
        EXPECT_TRUE(seen.insert(id).second);
    }
}

}  // namespace
