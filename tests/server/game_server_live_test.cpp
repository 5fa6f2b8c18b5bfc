#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "server_addresses.hpp"
#include "server_manager.hpp"
#include "support/game_requests.hpp"
#include "support/log_capture.hpp"
#include "support/server_connection.hpp"
#include "support/server_process.hpp"
#include "support/test_client.hpp"

// The game server through test clients over loopback UDP: a manager in this process, ticked by
// the clients while they wait.

namespace {

namespace game = support::game;
namespace kind = tavix::ser::message_kind;
using std::chrono::milliseconds;
using support::TestClient;
using tavix::ser::Dictionary;
using tavix::ser::Value;

constexpr milliseconds quiet{60};

struct LiveGame : ::testing::Test {
    // The name server draws from the process-wide address generator, whose seeding another test
    // checks from its first draw: what is drawn here is put back.
    std::mt19937 saved_generator = server::address_generator();
    ~LiveGame() override { server::address_generator() = saved_generator; }

    support::LogCapture logs;
    std::uint16_t name_port = support::free_udp_port();
    std::uint16_t game_port = support::free_udp_port();
    std::unique_ptr<server::ServerManager> manager;
    std::vector<std::unique_ptr<TestClient>> clients;

    void start(bool allow_unsolicited) {
        auto config = support::quiet_config();
        auto name = support::entry_of(server::ServerType::NameServer, name_port);
        auto master = support::entry_of(server::ServerType::MasterServer, 5055);
        master.external_address = "127.0.0.1:5055";
        master.skip = true;
        auto game_entry = support::entry_of(server::ServerType::GameServer, game_port);
        game_entry.external_address = "127.0.0.1:" + std::to_string(game_port);
        game_entry.allow_unsolicited = allow_unsolicited;
        config.servers = {name, master, game_entry};
        manager = std::make_unique<server::ServerManager>(config);
        manager->socket_wait_ms = 1;
    }

    TestClient& client(bool binary_v16 = false) {
        tavix::rudp::RudpOptions options;
        options.channel_count = 4;
        clients.push_back(std::make_unique<TestClient>(options));
        auto& c = *clients.back();
        c.on_pump = [this] { manager->tick(); };
        EXPECT_TRUE(c.connect(game_port));
        if (binary_v16) {
            EXPECT_TRUE(c.init(1, 6));
        }
        return c;
    }

    // Authenticates directly on the game port and joins (the first one creates) room "room".
    TestClient& seat(const std::string& user, bool binary_v16 = false,
                     const game::JoinOptions& options = {}) {
        const bool first = clients.empty();
        auto& c = client(binary_v16);
        auto auth = c.authenticate("app", "1.0", user);
        EXPECT_TRUE(auth && auth->return_code == 0);
        auto joined = first ? c.create_game("room", options) : c.join_game("room", options);
        EXPECT_TRUE(joined && joined->return_code == 0);
        // Everybody's join events, so that what follows starts from an empty inbox.
        for (auto& other : clients) {
            other->wait_event(game::ev::join);
        }
        return c;
    }
};

// ---- the token walk ----

// A token from the name server names no room: the game server's only answer is the refusal.
TEST_F(LiveGame, TokenWithoutRoomIsRefusedWithOneAnswer) {
    start(false);
    TestClient name;
    name.on_pump = [this] { manager->tick(); };
    ASSERT_TRUE(name.connect(name_port));
    auto issued = name.authenticate("app", "1.0", std::string("walker"));
    ASSERT_TRUE(issued && issued->return_code == 0);
    const auto& token = issued->parameters.get_or_null(game::key::token);
    ASSERT_EQ(token.index(), tavix::ser::value_index::string);
    const std::string text = token.get<tavix::ser::value_index::string>();
    name.disconnect();
    // The name server's handler goes and its record is kept for the next server.
    ASSERT_TRUE(
        name.pump_until([this] { return manager->persistent_peers.size() == 1; }, milliseconds(2000)));

    auto& c = client();
    ASSERT_TRUE(c.send_operation(game::op::authenticate, game::authenticate_with_token(text)));
    EXPECT_TRUE(c.pump_until([&] { return c.state() == tavix::rudp::RudpConnectionState::disconnected; },
                             milliseconds(2000)));
    // The answer itself is checked in process: this client's transport drops what arrives in the
    // datagram that also carries the Disconnect.
    const auto errors = logs.messages(spdlog::level::err);
    EXPECT_NE(std::find(errors.begin(), errors.end(),
                        "Persistent peer doesn't have valid game assigned! Forcing disconnect."),
              errors.end());
}

// On an unsolicited port the same token is answered once with 0, and the client joins by id.
TEST_F(LiveGame, TokenOnUnsolicitedPortJoinsById) {
    start(true);
    TestClient name;
    name.on_pump = [this] { manager->tick(); };
    ASSERT_TRUE(name.connect(name_port));
    auto issued = name.authenticate("app", "1.0", std::string("walker"));
    ASSERT_TRUE(issued && issued->return_code == 0);
    const std::string token =
        issued->parameters.get_or_null(game::key::token).get<tavix::ser::value_index::string>();
    name.disconnect();
    ASSERT_TRUE(
        name.pump_until([this] { return manager->persistent_peers.size() == 1; }, milliseconds(2000)));

    auto& c = client();
    auto answer = c.authenticate_with_token(token);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->return_code, 0);
    EXPECT_EQ(answer->parameters.get_or_null(223), Value(0));
    EXPECT_FALSE(answer->parameters.contains(game::key::token));
    EXPECT_FALSE(c.wait_response(game::op::authenticate, quiet).has_value());
    auto joined = c.create_game("by-id");
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->return_code, 0);
    EXPECT_EQ(joined->parameters.get_or_null(game::key::actor_no), Value(1));
}

// ---- routing ----

// Four actors, the fourth on BinaryV16; actor 2 raises.
struct LiveRoom : LiveGame {
    void SetUp() override {
        start(true);
        for (int i = 1; i <= 4; ++i) {
            seat("u" + std::to_string(i), i == 4);
        }
    }
    TestClient& actor(int number) { return *clients[static_cast<std::size_t>(number - 1)]; }

    // Who of the four got exactly one event of `code`: the expected ones are waited for, the
    // others watched for a moment; -n marks an actor that should not have had it, 100 + n a
    // second copy, and an expected actor that got nothing is left out.
    std::vector<int> receivers_of(std::uint8_t code, const std::vector<int>& expected) {
        std::vector<int> out;
        for (int n = 1; n <= 4; ++n) {
            const bool wanted = std::find(expected.begin(), expected.end(), n) != expected.end();
            const bool first = wanted && actor(n).wait_event(code, milliseconds(2000)).has_value();
            const bool more = !actor(n).no_event_for(code, quiet);
            if (first) {
                out.push_back(more ? 100 + n : n);
            } else if (more) {
                out.push_back(-n);
            }
        }
        return out;
    }
};

TEST_F(LiveRoom, RoutingTable) {
    struct Case {
        const char* name;
        game::RaiseOptions options;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"Others", {.code = 20, .receivers = 0}, {1, 3, 4}},
        {"All", {.code = 21, .receivers = 1}, {1, 2, 3, 4}},
        {"MasterClient", {.code = 22, .receivers = 2}, {1}},
        {"actor list with duplicates and unknown numbers",
         {.code = 23, .actors = std::vector<int>{3, 3, 9}},
         {3}},
        {"actor list naming the sender", {.code = 24, .actors = std::vector<int>{2, 4}}, {2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(actor(2).raise_event(c.options));
        EXPECT_EQ(receivers_of(*c.options.code, c.expected), c.expected);
    }

    // Interest groups: Remove [] then Add [3] leaves group 3 only.
    ASSERT_TRUE(actor(3).change_groups(std::nullopt, std::vector<std::uint8_t>{}));
    ASSERT_TRUE(actor(3).change_groups(std::vector<std::uint8_t>{3}, std::nullopt));
    ASSERT_TRUE(actor(2).raise_event({.code = 25, .interest_group = 3}));
    EXPECT_EQ(receivers_of(25, {3}), std::vector<int>{3});
    ASSERT_TRUE(actor(2).raise_event({.code = 26, .interest_group = 4}));
    EXPECT_EQ(receivers_of(26, {}), std::vector<int>{});
    // Add [] sets every group.
    ASSERT_TRUE(actor(3).change_groups(std::vector<std::uint8_t>{}, std::nullopt));
    ASSERT_TRUE(actor(2).raise_event({.code = 27, .interest_group = 4}));
    EXPECT_EQ(receivers_of(27, {3}), std::vector<int>{3});
}

// The request's channel and delivery reach the receivers.
TEST_F(LiveRoom, ChannelAndDeliveryReachTheReceivers) {
    struct Case {
        std::uint8_t channel;
        tavix::rudp::RudpDelivery delivery;
        bool reliable;
    };
    const Case cases[] = {{2, tavix::rudp::RudpDelivery::unreliable, false},
                          {1, tavix::rudp::RudpDelivery::reliable, true},
                          {0, tavix::rudp::RudpDelivery::unreliable, false}};
    for (auto& c : clients) {
        c->record_deliveries = true;
    }
    std::uint8_t code = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.channel));
        ASSERT_TRUE(actor(2).raise_event({.code = code}, c.channel, c.delivery));
        for (const int n : {1, 4}) {
            auto got = actor(n).wait_delivery(
                [code](const tavix::ser::Message& m) {
                    return m.index() == kind::event && m.get<kind::event>().code == code;
                },
                milliseconds(2000));
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->channel, c.channel);
            EXPECT_EQ(got->reliable, c.reliable);
        }
        ++code;
    }
}

// Data of any type arrives under 245 only when sent; 254 names the sender always.
TEST_F(LiveRoom, DataAndSender) {
    const Value datas[] = {
        Value(), Value("text"), Value(7), Value(std::vector<unsigned char>{1, 2, 3}),
        Value(std::make_shared<tavix::ser::Hashtable>(tavix::ser::Hashtable{{Value("k"), Value(true)}}))};
    std::uint8_t code = 40;
    for (const auto& data : datas) {
        SCOPED_TRACE(int(code));
        ASSERT_TRUE(actor(2).raise_event({.code = code, .data = data}));
        for (const int n : {1, 4}) {  // BinaryV18 and BinaryV16
            auto got = actor(n).wait_event(code, milliseconds(2000));
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->parameters.get_or_null(254), Value(2));
            if (data.index() == tavix::ser::value_index::null) {
                EXPECT_FALSE(got->parameters.contains(game::key::data));
            } else {
                EXPECT_EQ(got->parameters.get_or_null(game::key::data), data);
            }
        }
        ++code;
    }
}

// 16 events from one sender in one service round reach an idle receiver in one datagram.
TEST_F(LiveRoom, EventsOfOneRoundArrivePacked) {
    auto& receiver = actor(3);
    receiver.pump_until([] { return false; }, quiet);  // acknowledgements settle
    const auto before = receiver.datagrams_received;
    auto& sender = actor(2);
    sender.hold_sends = true;
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(sender.raise_event({.code = 60, .receivers = 0}));
    }
    sender.hold_sends = false;
    sender.flush();
    auto got = receiver.wait_events(60, 16, milliseconds(2000));
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(receiver.datagrams_received - before, 1u);
}

}  // namespace
