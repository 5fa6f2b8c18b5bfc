#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server_manager.hpp"
#include "subprocess.hpp"
#include "support/ipc_peers.hpp"
#include "support/log_capture.hpp"
#include "support/server_connection.hpp"
#include "support/server_process.hpp"

namespace {

using server::IPC;
using server::ServerConfig;
using server::ServerType;
using tavix::ser::Message;

bool contains(const std::vector<std::string>& messages, const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

ServerConfig child_entry(ServerType type, std::uint16_t port) {
    ServerConfig e;
    e.type = type;
    e.port = port;
    e.subprocess = true;
    return e;
}

Message event_message(std::uint8_t code) {
    Message m;
    m.emplace<tavix::ser::message_kind::event>().code = code;
    return m;
}

// Everything a link end holds. A local send is readable at once, so no waiting is needed.
std::vector<Message> drain(IPC& link) {
    std::vector<Message> out;
    pollfd p{static_cast<int>(link.socket), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return out;
    }
    while (auto m = link.receive()) {
        out.push_back(std::move(*m));
    }
    return out;
}

// Stands in for process creation: the test keeps the child's end of every link and plays the child.
struct ParentManager : ::testing::Test {
    void SetUp() override {
        previous_starter = server::handle_start_subprocess;
        server::handle_start_subprocess = [this](const std::string& handle) {
            handles.push_back(handle);
            child_ends.push_back(std::make_unique<IPC>(static_cast<IPC::Socket>(::dup(std::stoi(handle)))));
        };
    }
    void TearDown() override { server::handle_start_subprocess = previous_starter; }

    std::unique_ptr<server::ServerManager> make(std::vector<ServerConfig> servers) {
        auto config = support::quiet_config();
        config.servers = std::move(servers);
        settings_path = db_dir.path() + "/settings.db";
        config.SettingsDatabase = settings_path;
        config.HTTP = server::HttpServerConfig{false, "0.0.0.0", 5088};
        auto m = std::make_unique<server::ServerManager>(std::move(config));
        m->socket_wait_ms = 1;
        return m;
    }

    support::TempDir db_dir;
    std::string settings_path;
    support::LogCapture logs;
    std::function<void(const std::string&)> previous_starter;
    std::vector<std::string> handles;
    std::vector<std::unique_ptr<IPC>> child_ends;
};

// Each child gets a link of its own whose parent copy of the child's end is closed (or the link
// would never report the child's end), and its configuration as the first message.
TEST_F(ParentManager, EachSubprocessEntryGetsItsLinkAndConfiguration) {
    auto manager =
        make({child_entry(ServerType::GameServer, 6101), child_entry(ServerType::MasterServer, 6102)});
    ASSERT_EQ(handles.size(), 2u);
    ASSERT_EQ(manager->children.size(), 2u);
    EXPECT_TRUE(
        contains(logs.messages(spdlog::level::info), "Setting up GameServer on port 6101 as a subprocess"));
    EXPECT_TRUE(
        contains(logs.messages(spdlog::level::info), "Setting up MasterServer on port 6102 as a subprocess"));

    const std::uint16_t ports[] = {6101, 6102};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(ports[i]);
        const IPC& link = manager->children.at(ports[i]);
        EXPECT_TRUE(link.connected());
        EXPECT_EQ(link.child_socket, IPC::invalid_socket);
        EXPECT_TRUE(manager->selector.is_registered(link.socket));

        const auto config = server::receive_child_config(*child_ends[i], 1000);
        ASSERT_EQ(config.servers.size(), 2u);
        EXPECT_EQ(config.servers[i].skip, false);
        EXPECT_EQ(config.servers[1 - i].skip, true);
        EXPECT_FALSE(config.servers[0].subprocess || config.servers[1].subprocess);
        EXPECT_EQ(config.SettingsDatabase, settings_path + ":ro");
        ASSERT_TRUE(config.HTTP.has_value());
        EXPECT_EQ(config.HTTP->port, static_cast<std::uint16_t>(5088 + (link.socket & 0xFFFF)));
    }
}

TEST_F(ParentManager, NoStarterMeansNoChild) {
    server::handle_start_subprocess = nullptr;
    auto manager = make({child_entry(ServerType::GameServer, 6101)});
    EXPECT_TRUE(manager->children.empty());
    EXPECT_TRUE(contains(logs.messages(spdlog::level::err),
                         "handle_start_subprocess is not configured! Cannot start subprocess for port 6101"));
}

// A child that was never started leaves a link nobody reads: the parent closes it at once instead
// of failing later, and serves on.
TEST_F(ParentManager, ChildThatDidNotStartLosesItsLink) {
    server::handle_start_subprocess = [](const std::string&) {};
    auto manager = make({child_entry(ServerType::GameServer, 6101)});
    ASSERT_EQ(manager->children.size(), 1u);
    EXPECT_FALSE(manager->children.at(6101).connected());
    EXPECT_TRUE(contains(logs.messages(spdlog::level::err),
                         "Failed to send config to subprocess on port 6101: "
                         "Unrecoverable communication error in IPC: Connection reset?"));
    EXPECT_NO_THROW(manager->broadcast_ipc(event_message(0), true, true));
    EXPECT_TRUE(manager->tick());
}

// A second child on a port would replace the first one's link and leave it unread.
TEST_F(ParentManager, SecondEntryOnAPortStartsNoSecondChild) {
    auto manager =
        make({child_entry(ServerType::GameServer, 6101), child_entry(ServerType::NameServer, 6101)});
    EXPECT_EQ(handles.size(), 1u);
    EXPECT_EQ(manager->children.size(), 1u);
    EXPECT_TRUE(contains(logs.messages(spdlog::level::err),
                         "A subprocess already serves port 6101; the entry is not started again"));
}

// While a message from a link is applied, what is published goes everywhere else but never back.
TEST_F(ParentManager, BroadcastSkipsTheSourceLink) {
    auto manager =
        make({child_entry(ServerType::GameServer, 6101), child_entry(ServerType::GameServer, 6102)});
    for (auto& end : child_ends) {
        server::receive_child_config(*end, 1000);
    }
    manager->current_ipc_source = &manager->children.at(6101);
    manager->broadcast_ipc(event_message(0), true, true);
    manager->current_ipc_source = nullptr;
    EXPECT_TRUE(drain(*child_ends[0]).empty());
    const auto got = drain(*child_ends[1]);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].index(), tavix::ser::message_kind::event);

    manager->broadcast_ipc(event_message(1), true, false);  // a parent process has no parent link
    EXPECT_TRUE(drain(*child_ends[0]).empty());
    EXPECT_TRUE(drain(*child_ends[1]).empty());
}

// A dead child must not end the parent, nor keep the other children from hearing the change; its
// link leaves the selector and later broadcasts skip it.
TEST_F(ParentManager, BrokenLinkOnSendIsContainedPerLink) {
    auto manager =
        make({child_entry(ServerType::GameServer, 6101), child_entry(ServerType::GameServer, 6102)});
    for (auto& end : child_ends) {
        server::receive_child_config(*end, 1000);
    }
    const auto broken_fd = manager->children.at(6101).socket;
    child_ends[0].reset();
    EXPECT_NO_THROW(manager->broadcast_ipc(event_message(0), true, true));
    EXPECT_FALSE(manager->children.at(6101).connected());
    EXPECT_FALSE(manager->selector.is_registered(broken_fd));
    EXPECT_EQ(drain(*child_ends[1]).size(), 1u);
    const auto errors = logs.messages(spdlog::level::err).size();
    EXPECT_NO_THROW(manager->broadcast_ipc(event_message(0), true, true));
    EXPECT_EQ(logs.messages(spdlog::level::err).size(), errors);
    EXPECT_EQ(drain(*child_ends[1]).size(), 1u);
}

// The reader goes on past a frame that does not decode, and a link that ends is logged, leaves the
// selector and leaves the parent running.
TEST_F(ParentManager, ChildLinkReaderDropsBadFramesAndSurvivesTheEnd) {
    auto manager = make({child_entry(ServerType::GameServer, 6101)});
    IPC& child = *child_ends[0];
    server::receive_child_config(child, 1000);
    const auto fd = manager->children.at(6101).socket;

    child.send(event_message(0));
    const std::uint8_t garbage[] = {0xFF, 0xFF, 0xFF};
    child.send_frame(garbage);
    child.send(event_message(2));
    EXPECT_TRUE(manager->tick());
    EXPECT_EQ(manager->current_ipc_source, nullptr);
    const auto warnings = logs.messages(spdlog::level::warn);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& m) {
                                return m.starts_with("Dropped a message from subprocess on port 6101: ");
                            }),
              1);
    EXPECT_TRUE(manager->children.at(6101).connected());
    EXPECT_TRUE(manager->children.at(6101).receive_buffer.empty())
        << "the frames after the bad one were read";

    child_ends[0].reset();
    EXPECT_TRUE(manager->tick());
    EXPECT_TRUE(contains(logs.messages(spdlog::level::err),
                         "Lost the link to subprocess on port 6101: "
                         "Unrecoverable communication error in IPC: Connection reset"));
    EXPECT_FALSE(manager->selector.is_registered(fd));
    EXPECT_TRUE(manager->tick());
    EXPECT_EQ(manager->current_ipc_source, nullptr);
}

// The test plays the parent of a manager built in child mode.
struct ChildManager : ::testing::Test {
    void SetUp() override {
        config = support::quiet_config();
        config.NoBanner = false;  // a child never shows it anyway
    }

    std::unique_ptr<server::ServerManager> make() {
        auto message = server::make_config_message(config);
        parent.send(*message);
        child_fd = links.child.socket;
        auto m = std::make_unique<server::ServerManager>(std::move(links.child));
        m->socket_wait_ms = 1;
        return m;
    }

    support::LogCapture logs;
    tavix::test::ParentChildLinks links;
    IPC& parent = links.parent;
    IPC::Socket child_fd = IPC::invalid_socket;
    server::ServerManagerConfig config;
};

TEST_F(ChildManager, RunsUnderItsOwnLoggerWithoutBanner) {
    auto manager = make();
    EXPECT_TRUE(manager->is_child);
    EXPECT_EQ(manager->logger->name(), "Subprocess " + std::to_string(child_fd) + " ServerManager");
    for (const auto& line : server::banner_lines()) {
        EXPECT_FALSE(contains(logs.messages(spdlog::level::info), line));
    }
}

// A child must stop once its parent is gone, and only then: a bad frame or a message of another
// kind from the parent is dropped and the child serves on.
TEST_F(ChildManager, StopsWhenTheParentLinkEnds) {
    auto manager = make();
    Message other;
    other.emplace_generic_value(tavix::ser::Value(std::int32_t{5}));
    parent.send(other);
    const std::uint8_t garbage[] = {0x00};
    parent.send_frame(garbage);
    parent.send(event_message(0));
    EXPECT_TRUE(manager->tick());
    EXPECT_TRUE(manager->parent_ipc.connected());
    EXPECT_TRUE(manager->parent_ipc.receive_buffer.empty());
    EXPECT_EQ(manager->current_ipc_source, nullptr);
    EXPECT_FALSE(
        contains(logs.messages(spdlog::level::info), "Parent has closed the IPC connection. Stopping..."));

    parent = IPC(IPC::invalid_socket);
    EXPECT_FALSE(manager->tick());
    EXPECT_TRUE(
        contains(logs.messages(spdlog::level::info), "Parent has closed the IPC connection. Stopping..."));
}

// What the child publishes reaches the parent; once the parent is gone, publishing fails quietly
// for the publisher and the loop stops.
TEST_F(ChildManager, BroadcastToAVanishedParentStopsTheChild) {
    auto manager = make();
    manager->broadcast_ipc(event_message(2), true, true);
    EXPECT_EQ(drain(parent).size(), 1u);

    parent = IPC(IPC::invalid_socket);
    EXPECT_NO_THROW(manager->broadcast_ipc(event_message(2), true, true));
    EXPECT_FALSE(manager->tick());
}

}  // namespace
