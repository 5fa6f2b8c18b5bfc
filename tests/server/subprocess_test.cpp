#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "subprocess.hpp"
#include "support/config_sample.hpp"
#include "support/ipc_peers.hpp"

namespace {

using server::HttpServerConfig;
using server::IPC;
using server::ServerConfig;
using server::ServerManagerConfig;
using server::ServerType;

ServerConfig entry(ServerType type, std::uint16_t port, bool subprocess = false) {
    ServerConfig e;
    e.type = type;
    e.port = port;
    e.subprocess = subprocess;
    e.stun_host = "stun.example";
    e.external_address = "203.0.113.7";
    e.proxies = {{tavix::ITransportProtocol::WebSocket, "wss://edge"}};
    return e;
}

// The parent's own values after construction, the way the manager holds them.
struct ParentValues {
    std::vector<ServerConfig> servers;
    std::string settings_database;
    std::optional<HttpServerConfig> http_config;
    bool enable_ipv6 = false;
    std::uint32_t max_connections = 1234;
    std::uint8_t max_game_peers = 0;
    std::uint32_t tick_time_budget = 0xFFFFFFFFu;
    std::uint32_t max_room_footprint_bytes = 1;
    std::uint32_t max_room_footprint_complexity = 2;
    bool max_room_footprint_exceed_kill = true;

    ServerManagerConfig child_of(const ServerConfig& e, IPC::Socket link_socket) const {
        return server::make_child_config({.servers = servers,
                                          .enable_ipv6 = enable_ipv6,
                                          .max_connections = max_connections,
                                          .max_game_peers = max_game_peers,
                                          .tick_time_budget = tick_time_budget,
                                          .max_room_footprint_bytes = max_room_footprint_bytes,
                                          .max_room_footprint_complexity = max_room_footprint_complexity,
                                          .max_room_footprint_exceed_kill = max_room_footprint_exceed_kill,
                                          .settings_database = settings_database,
                                          .http_config = http_config},
                                         e, link_socket);
    }
};

// A child that opened the wrong port, opened every port, started children of its own or lost the
// parent's limits would serve differently from its parent.
TEST(ChildConfig, KeepsOnlyItsOwnEntryAndTheParentsLimits) {
    ParentValues parent;
    parent.servers = {entry(ServerType::MasterServer, 5055), entry(ServerType::GameServer, 5056, true)};
    const auto config = parent.child_of(parent.servers[1], 3);

    ASSERT_EQ(config.servers.size(), 2u);
    EXPECT_EQ(config.servers[0].port, 5055);
    EXPECT_TRUE(config.servers[0].skip);
    EXPECT_FALSE(config.servers[0].subprocess);
    EXPECT_EQ(config.servers[1].port, 5056);
    EXPECT_FALSE(config.servers[1].skip);
    EXPECT_FALSE(config.servers[1].subprocess);
    // Everything else of an entry travels unchanged.
    EXPECT_EQ(config.servers[1].stun_host, "stun.example");
    EXPECT_EQ(config.servers[1].external_address, "203.0.113.7");
    EXPECT_EQ(config.servers[1].proxies, parent.servers[1].proxies);
    EXPECT_EQ(config.servers[1].type, ServerType::GameServer);

    EXPECT_TRUE(config.regions.empty());
    EXPECT_FALSE(config.NoBanner);
    EXPECT_FALSE(config.EnableIPv6);
    EXPECT_EQ(config.MaxConnections, 1234u);
    EXPECT_EQ(config.MaxGamePeers, 0u);
    EXPECT_EQ(config.TickTimeBudget, 0xFFFFFFFFu);
    EXPECT_EQ(config.MaxRoomFootprintBytes, 1u);
    EXPECT_EQ(config.MaxRoomFootprintComplexity, 2u);
    EXPECT_TRUE(config.MaxRoomFootprintExceedKill);
    EXPECT_EQ(config.SettingsDatabase, "");
    EXPECT_FALSE(config.HTTP.has_value());
}

// Matching on the port alone would let a second entry on the same port (of another type) be served
// by this child as well.
TEST(ChildConfig, OwnEntryMatchesPortAndType) {
    ParentValues parent;
    parent.servers = {entry(ServerType::NameServer, 6000), entry(ServerType::GameServer, 6000, true),
                      entry(ServerType::GameServer, 6001, true)};
    const auto config = parent.child_of(parent.servers[1], 3);
    ASSERT_EQ(config.servers.size(), 3u);
    EXPECT_TRUE(config.servers[0].skip);
    EXPECT_FALSE(config.servers[1].skip);
    EXPECT_TRUE(config.servers[2].skip);
    for (const auto& s : config.servers) {
        EXPECT_FALSE(s.subprocess);
    }
}

// A child writing to the parent's database would race the parent; an empty path must stay empty
// (":ro" alone would name a database file).
TEST(ChildConfig, SettingsDatabaseOpensReadOnly) {
    ParentValues parent;
    parent.servers = {entry(ServerType::GameServer, 5056, true)};
    EXPECT_EQ(parent.child_of(parent.servers[0], 3).SettingsDatabase, "");
    parent.settings_database = "settings.db";
    EXPECT_EQ(parent.child_of(parent.servers[0], 3).SettingsDatabase, "settings.db:ro");
}

// Children of one parent must not all try to bind the parent's HTTP port; the offset wraps in 16
// bits instead of overflowing into a wrong port.
TEST(ChildConfig, HttpPortMovesByTheLinkHandle) {
    struct Case {
        std::uint16_t parent_port;
        IPC::Socket link_socket;
        std::uint16_t child_port;
    };
    const Case cases[] = {
        {5088, 0x1F4, 5588}, {5088, 0x10000, 5088},     {65000, 1000, 464},
        {65535, 1, 0},       {5088, 0x100000007, 5095},
    };
    ParentValues parent;
    parent.servers = {entry(ServerType::GameServer, 5056, true)};
    for (const auto& c : cases) {
        parent.http_config = HttpServerConfig{true, "0.0.0.0", c.parent_port};
        const auto config = parent.child_of(parent.servers[0], c.link_socket);
        ASSERT_TRUE(config.HTTP.has_value());
        EXPECT_EQ(config.HTTP->port, c.child_port) << c.parent_port << " + " << c.link_socket;
        EXPECT_TRUE(config.HTTP->enabled);
        EXPECT_EQ(config.HTTP->address, "0.0.0.0");
    }
}

// Child mode only for exactly "--child-fd" followed by something; anything else must run as a
// parent and read the configuration file.
TEST(ChildCommandLine, SelectsChildModeOnlyForTheExactOption) {
    struct Case {
        std::vector<const char*> argv;
        bool child;
    };
    const Case cases[] = {
        {{"tavix_server", "--child-fd", "7"}, true},
        {{"tavix_server", "--child-fd", "7", "extra"}, true},
        {{"tavix_server", "--child-fd", "x"}, true},
        {{"tavix_server", "--child-fd"}, false},
        {{"tavix_server"}, false},
        {{"tavix_server", "--child-fdx", "7"}, false},
        {{"tavix_server", "--child-f", "7"}, false},
        {{"tavix_server", "--Child-fd", "7"}, false},
        {{"tavix_server", "7", "--child-fd"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server::is_child_command_line(static_cast<int>(c.argv.size()), c.argv.data()), c.child)
            << c.argv.size() << " arguments";
    }
}

// A child that adopted a file, a closed descriptor or a cut-down number as its link would read
// garbage as its configuration or write into another file.
TEST(ChildCommandLine, DescriptorMustBeAnOpenSocket) {
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    int closed = ::dup(file);
    ASSERT_GE(closed, 0);
    ::close(closed);

    EXPECT_EQ(server::parse_child_descriptor(std::to_string(sockets[1])), IPC::Socket(sockets[1]));
    const std::string refused[] = {
        "",
        "abc",
        "+5",
        "-5",
        " 5",
        "5 ",
        std::to_string(file),
        std::to_string(closed),
        "18446744073709551615",                                             // the invalid-socket value
        "18446744073709551616",                                             // beyond 64 bits
        std::to_string(4294967296ull + static_cast<unsigned>(sockets[1])),  // would be cut to a socket
    };
    for (const auto& text : refused) {
        EXPECT_EQ(server::parse_child_descriptor(text), std::nullopt) << "'" << text << "'";
    }
    ::close(sockets[0]);
    ::close(sockets[1]);
    ::close(file);
}

std::set<std::string> open_descriptors(pid_t pid) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        out.insert(e.path().filename().string());
    }
    return out;
}

void reap_all() {
    for (int i = 0; i < 500 && server::reap_subprocesses() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A child that inherits the parent's other sockets (its UDP ports, the other children's links)
// keeps them open after the parent closed them, and a child's link would never report the end.
TEST(Spawn, ChildKeepsOnlyTheStandardStreamsAndItsLink) {
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);  // neither end close-on-exec
    int stray[2];
    ASSERT_EQ(::pipe(stray), 0);  // inheritable descriptors the child must not get

    const auto result = server::spawn_with_descriptor("/bin/sleep", {"sleep", "30"}, sockets[1]);
    ASSERT_GT(result.pid, 0) << "errno " << result.error;
    // The spawn returns after the exec, so the table seen now is the program's own; but its
    // dynamic loader briefly holds a descriptor of its own while it maps libraries. A leaked
    // descriptor stays open, so wait for the table to settle before comparing.
    const std::set<std::string> expected{"0", "1", "2", std::to_string(sockets[1])};
    auto seen = open_descriptors(result.pid);
    for (int i = 0; i < 200 && seen != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = open_descriptors(result.pid);
    }
    EXPECT_EQ(seen, expected);

    ::kill(result.pid, SIGKILL);
    reap_all();
    EXPECT_NE(::waitpid(result.pid, nullptr, WNOHANG), result.pid) << "already collected";
    EXPECT_EQ(errno, ECHILD);
    for (int fd : {sockets[0], sockets[1], stray[0], stray[1]}) {
        ::close(fd);
    }
}

// An exec failure must be reported as a failure (not as a started child that never talks) and
// leave no zombie behind.
TEST(Spawn, ExecFailureIsReportedWithItsErrno) {
    const auto result = server::spawn_with_descriptor("/nonexistent/tavix", {"tavix"}, -1);
    EXPECT_EQ(result.pid, -1);
    EXPECT_EQ(result.error, ENOENT);
    EXPECT_EQ(server::reap_subprocesses(), 0u);
}

TEST(Spawn, StartFailureWritesTheErrorLine) {
    testing::internal::CaptureStderr();
    server::start_subprocess("tavix_server", "not-a-descriptor");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "CreateProcess to create subprocess failed! Error: " + std::to_string(EBADF) + "\n");
}

// Both ends of a link in this process: the test plays the parent.
struct ConfigLink : ::testing::Test {
    std::string receive_error(std::uint32_t timeout_ms) {
        try {
            server::receive_child_config(links.child, timeout_ms);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    }

    tavix::test::ParentChildLinks links;
    IPC& parent = links.parent;
};

TEST_F(ConfigLink, ChildGetsTheConfigurationTheParentSent) {
    const auto config = tavix::test::full_config_sample();
    auto message = server::make_config_message(config);
    ASSERT_TRUE(message.has_value());
    EXPECT_FALSE(message->encrypted);
    parent.send(*message);
    const auto got = server::receive_child_config(links.child, 2000);
    EXPECT_EQ(got, config);
}

// A child whose parent never sends must not wait for ever (nor spin): it gives up with a clear
// error after the bounded wait.
TEST_F(ConfigLink, NoConfigurationEndsTheWaitWithAnError) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receive_error(50), "No configuration received from the parent within 50 ms");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(ConfigLink, ParentGoneEndsTheWait) {
    parent = IPC(IPC::invalid_socket);
    EXPECT_EQ(receive_error(2000), "Unrecoverable communication error in IPC: Connection reset");
}

TEST_F(ConfigLink, FirstMessageOfAnotherKindIsRefused) {
    tavix::ser::Message event;
    event.emplace<tavix::ser::message_kind::event>();
    parent.send(event);
    EXPECT_EQ(receive_error(2000), "Unexpected IPC message type during subprocess initialization");
}

TEST_F(ConfigLink, UndecodableConfigurationIsRefusedWithTheCodecMessage) {
    tavix::ser::Message message;
    message.emplace_generic_value(tavix::ser::Value());
    parent.send(message);
    EXPECT_EQ(receive_error(2000),
              "Failed to decode ServerManagerConfig from IPC: expected struct/list, got null");
}

}  // namespace
