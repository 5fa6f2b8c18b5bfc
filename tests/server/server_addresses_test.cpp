/*
 * Exercises how a server address is drawn at random, exchanged for a proxy address that suits the
 * protocol, and resolved to text held by the configuration. The tests share one constant list of
 * five entries and refer to some of them by index, so its order matters. Where randomness is
 * involved, a generator seeded with 1234 makes each run repeatable. Several checks compare data
 * pointers rather than text, because the results are views whose lifetime depends on the string
 * behind them.
 */
#include "server_addresses.hpp"

#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger.hpp"
#include "support/log_capture.hpp"

namespace server {
namespace {

using tavix::ITransportProtocol;

ServerConfig entry(ServerType type, std::uint16_t port, std::string external,
                   std::vector<ProxyConfig> proxies = {}) {
    ServerConfig s;
    s.type = type;
    s.port = port;
    s.external_address = std::move(external);
    s.proxies = std::move(proxies);
    return s;
}

// The lambda allows one entry to be changed before the list becomes const. Pointer checks below
// need these strings to stay where they are. The third game server has an empty address, so it
// must never be picked.
const std::vector<ServerConfig> servers = [] {
    std::vector<ServerConfig> list = {
        entry(ServerType::GameServer, 5056, "game-a:5056",
              {{ITransportProtocol::TCP, "tcp-a"},
               {ITransportProtocol::WebSocket, "ws-b"},
               {ITransportProtocol::TCP, "tcp-c"}}),
        entry(ServerType::GameServer, 5057, "game-b:5057", {{ITransportProtocol::TCP, "tcp-d"}}),
        entry(ServerType::GameServer, 5059, ""),
        entry(ServerType::MasterServer, 5055, "master:5055"),
        entry(ServerType::NameServer, 5058, "name:5058"),
    };
    list[1].skip = true;  // a port served by another process is still handed out
    return list;
}();

// Guards the process-wide generator's fixed seed and that picks use it by default. This is the
// only test of the binary that draws from it.
// Other tests of this binary draw from the process-wide generator; the check runs in a process of
// its own (the threadsafe style starts the binary anew for this test only).
TEST(ServerAddresses, DefaultGeneratorIsSeeded1234) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process reports only through its exit code, so every comparison is folded into one
    // flag: 0 means all matched, 1 means something differed. The closing comparison of generator
    // states also shows that both consumed the same number of draws.
    EXPECT_EXIT(
        {
            bool same = address_generator() == std::mt19937(1234);
            std::mt19937 fresh(1234);
            for (int i = 0; i < 20; ++i) {
                same = same && pick_server_address(servers, ServerType::GameServer) ==
                                   pick_server_address(servers, ServerType::GameServer, fresh);
            }
            std::exit(same && address_generator() == fresh ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Guards the spread over candidates, the never-picked empty address, and a run-to-run fixed sequence.
TEST(ServerAddresses, PicksSpreadOverEntriesWithAddress) {
    std::mt19937 generator(1234);
    std::vector<std::string> first;
    std::map<std::string, int> counts;
    // With two usable candidates, 400 draws should give about 200 each, so the bound of 150 leaves
    // a wide margin. The first eight picks are kept to be replayed from a second generator with
    // the same seed.
    for (int i = 0; i < 400; ++i) {
        const std::string_view pick = pick_server_address(servers, ServerType::GameServer, generator);
        if (first.size() < 8)
            first.emplace_back(pick);
        ++counts[std::string(pick)];
    }
    // Has to precede the lookups below, since operator[] would insert a missing key and hide a
    // wrong count.
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_GT(counts["game-a:5056"], 150);
    EXPECT_GT(counts["game-b:5057"], 150);
    std::mt19937 again(1234);
    for (const std::string& expected : first) {
        EXPECT_EQ(pick_server_address(servers, ServerType::GameServer, again), expected);
    }
    EXPECT_EQ(pick_server_address(servers, ServerType::MasterServer, generator), "master:5055");
}

TEST(ServerAddresses, PickedViewPointsIntoConfiguration) {
    std::mt19937 generator(1234);
    const std::string_view pick = pick_server_address(servers, ServerType::NameServer, generator);
    // Equal text would also pass for a copy; equal pointers show that the view refers to the
    // configured string.
    EXPECT_EQ(pick.data(), servers[4].external_address.data());
}

TEST(ServerAddresses, NoCandidateThrowsNamingTheType) {
    std::mt19937 generator(1234);
    // The type matches here but the address is empty, so even the GameServer case must throw.
    const std::vector<ServerConfig> only_empty = {entry(ServerType::GameServer, 1, "")};
    const std::pair<ServerType, const char*> cases[] = {
        {ServerType::GameServer, "No server configuration found for GameServer"},
        {ServerType::MasterServer, "No server configuration found for MasterServer"},
        {static_cast<ServerType>(9), "No server configuration found for Unknown???"},
    };
    for (const auto& [type, text] : cases) {
        try {
            pick_server_address(only_empty, type, generator);
            // Reached only when the call returns without throwing; the loop then goes on to the
            // remaining cases.
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
}

TEST(ServerAddresses, AddressForProtocol) {
    struct Case {
        ServerType type;
        ITransportProtocol::Enum protocol;
        std::string_view address;
        std::string_view expected;
    };
    // Both type and address must match an entry before its proxies count, and the first proxy of
    // the protocol wins: game-a over TCP gives tcp-a, not tcp-c. Without a match, the given
    // address comes back.
    const Case cases[] = {
        {ServerType::GameServer, ITransportProtocol::TCP, "game-a:5056", "tcp-a"},
        {ServerType::GameServer, ITransportProtocol::WebSocket, "game-a:5056", "ws-b"},
        {ServerType::GameServer, ITransportProtocol::UDP, "game-a:5056", "game-a:5056"},
        {ServerType::GameServer, ITransportProtocol::WebSocket, "game-b:5057", "game-b:5057"},
        {ServerType::GameServer, ITransportProtocol::TCP, "game-b:5057", "tcp-d"},
        // Type must match too: the master's address is not a game server's.
        {ServerType::GameServer, ITransportProtocol::TCP, "master:5055", "master:5055"},
        {ServerType::MasterServer, ITransportProtocol::TCP, "elsewhere:1", "elsewhere:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(address_for_protocol(servers, c.type, c.protocol, c.address), c.expected) << c.address;
    }
    // The fallback is a view of the caller's own string, so that string must outlive the result.
    const std::string unknown = "elsewhere:2";
    EXPECT_EQ(address_for_protocol(servers, ServerType::GameServer, ITransportProtocol::TCP, unknown).data(),
              unknown.data());
}

TEST(ServerAddresses, PickForProtocolAppliesProxies) {
    std::mt19937 generator(1234);
    std::set<std::string_view> seen;
    for (int i = 0; i < 50; ++i) {
        seen.insert(pick_server_address_for_protocol(servers, ServerType::GameServer, ITransportProtocol::TCP,
                                                     generator));
    }
    EXPECT_EQ(seen, (std::set<std::string_view>{"tcp-a", "tcp-d"}));
}

// Guards that a resolved address is a view into the configuration (rooms keep it), not a copy.
TEST(ServerAddresses, ResolveStaticAddress) {
    support::LogCapture logs;
    auto logger = make_logger("ServerManager");
    // A separate string with the same text as the proxy address, so the pointer check can tell a
    // view into the configuration from an echo of the argument.
    const std::string asked = "tcp-d";
    const std::string_view resolved = resolve_static_address(servers, asked, *logger);
    EXPECT_EQ(resolved, "tcp-d");
    EXPECT_EQ(resolved.data(), servers[1].proxies[0].address.data());
    EXPECT_EQ(resolve_static_address(servers, "master:5055", *logger).data(),
              servers[3].external_address.data());
    EXPECT_TRUE(logs.messages(spdlog::level::err).empty());

    // A failed lookup yields an empty view and exactly one logged error instead of an exception.
    EXPECT_TRUE(resolve_static_address(servers, "nowhere:1", *logger).empty());
    EXPECT_EQ(logs.messages(spdlog::level::err),
              std::vector<std::string>{"Failed to resolve endpoint address into static string: nowhere:1"});
}

}  // namespace
}  // namespace server
