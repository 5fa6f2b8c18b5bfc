#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "serialization/string_utils.hpp"
#include "support/server_process.hpp"
#include "support/settings_db.hpp"
#include "support/test_client.hpp"
#include "transport/udp_socket.hpp"

namespace {

using support::lines_with;
using support::ServerProcess;
using support::TempDir;

// An orderly exit ends standard error with an empty line, then "Runtime destroyed.".
bool ends_with_shutdown_line(const std::string& err) {
    return err.ends_with("\nRuntime destroyed.\n");
}

// A missing or broken config.yml ends the process with code 1 and the notice, not with an abort.
TEST(Executable, BadConfigurationExitsWithCodeOneAndNotice) {
    struct Case {
        const char* name;
        const char* config;  // null: no file
        const char* reason;
    };
    const Case cases[] = {
        {"missing", nullptr, "Failed to open config file: config.yml"},
        {"not yaml", "Servers: [unclosed\n", "YAML Parsing failed: "},
        {"not a map", "- 1\n- 2\n", "Root of config must be a map"},
        {"bad entry", "Servers:\n  NameServer:\n    - external_address: x\n", "Config error at "},
        {"unknown region", "Regions: [mars]\n", "Unknown region: 'mars'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.config) {
            dir.write("config.yml", c.config);
        }
        ServerProcess process(dir.path());
        auto code = process.wait_exit();
        ASSERT_TRUE(code.has_value()) << "signal " << process.term_signal().value_or(0);
        EXPECT_EQ(*code, 1);
        auto err = process.err();
        auto notice = lines_with(err, "std::terminate about to be called: ");
        ASSERT_EQ(notice.size(), 1u) << err;
        EXPECT_NE(notice[0].find(c.reason), std::string::npos) << notice[0];
        EXPECT_TRUE(ends_with_shutdown_line(err)) << err;
    }
}

// "--child-fd" selects child mode only as the exact first argument followed by a handle; a bad
// handle is refused before anything is built.
TEST(Executable, ChildDescriptorIsChecked) {
    const char* bad_handles[] = {"abc", "18446744073709551615", "", "12x", "-1"};
    for (const char* handle : bad_handles) {
        SCOPED_TRACE(handle);
        TempDir dir;
        ServerProcess process(dir.path(), {"--child-fd", handle});
        auto code = process.wait_exit();
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 1);
        EXPECT_EQ(lines_with(process.err(), "Invalid IPC descriptor! Dying...").size(), 1u) << process.err();
        EXPECT_TRUE(process.out().empty());
    }
    // Parent mode: it reads config.yml (absent here) instead.
    const std::vector<std::vector<std::string>> parent_lines = {
        {"--child-fd"}, {"--child-fdx", "3"}, {"--child", "3"}};
    for (const auto& args : parent_lines) {
        SCOPED_TRACE(args[0]);
        TempDir dir;
        ServerProcess process(dir.path(), args);
        ASSERT_EQ(process.wait_exit(), 1);
        EXPECT_EQ(lines_with(process.err(), "Failed to open config file: config.yml").size(), 1u)
            << process.err();
    }
}

// A server without ports still runs its loop; SIGINT ends it in order with exit code 0.
TEST(Executable, SigintEndsAnIdleServerInOrder) {
    TempDir dir;
    dir.write("config.yml", "NoBanner: true\n");
    ServerProcess process(dir.path());
    ASSERT_TRUE(process.wait_for_output("Config looks alright, setting up accordingly")) << process.out();
    process.signal(SIGINT);
    auto code = process.wait_exit();
    ASSERT_TRUE(code.has_value()) << "signal " << process.term_signal().value_or(0);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(ends_with_shutdown_line(process.err())) << process.err();
    EXPECT_TRUE(lines_with(process.out(), "NoBanner: true").empty());
}

// The configured database is opened, announced and brought to the current schema at start-up.
TEST(Executable, SettingsDatabaseIsOpenedAndMigrated) {
    TempDir dir;
    dir.write("config.yml", "NoBanner: true\nSettingsDatabase: settings.db\n");
    ServerProcess process(dir.path());
    ASSERT_TRUE(process.wait_for_output("Config looks alright, setting up accordingly")) << process.out();
    EXPECT_EQ(lines_with(process.out(), "[info] Using settings database!").size(), 1u) << process.out();
    EXPECT_EQ(support::schema_versions(dir.path() + "/settings.db"), std::vector<int>({1, 2, 3}));
    process.signal(SIGINT);
    EXPECT_EQ(process.wait_exit(), 0) << process.err();
}

// A file that is not a database must stop start-up with the reason, not serve with a broken schema.
TEST(Executable, SettingsFileThatIsNotADatabaseEndsStartUp) {
    TempDir dir;
    dir.write("config.yml", "NoBanner: true\nSettingsDatabase: settings.db\n");
    dir.write("settings.db", std::string(2048, 'x'));
    ServerProcess process(dir.path());
    ASSERT_EQ(process.wait_exit(), 1) << process.out() << process.err();
    EXPECT_EQ(lines_with(process.err(), "file is not a database").size(), 1u) << process.err();
    EXPECT_TRUE(lines_with(process.out(), "Config looks alright").empty()) << process.out();
}

}  // namespace

namespace {

std::string three_ports_config(std::uint16_t game, std::uint16_t master, std::uint16_t name) {
    // Written in another order than the type names on purpose: set-up goes by type name.
    return "Servers:\n"
           "  NameServer:\n    - port: " +
           std::to_string(name) + "\n      external_address: 127.0.0.1:" + std::to_string(name) +
           "\n"
           "  MasterServer:\n    - port: " +
           std::to_string(master) +
           "\n"
           "  GameServer:\n    - port: " +
           std::to_string(game) + "\n";
}

// Start-up lines: the banner once, the go-ahead, then each port set up and started in the order
// of the type names; a client can connect and is answered.
TEST(Executable, StartsEveryPortInTypeNameOrderAndServes) {
    TempDir dir;
    const auto game = support::free_udp_port();
    const auto master = support::free_udp_port();
    const auto name = support::free_udp_port();
    dir.write("config.yml", three_ports_config(game, master, name));
    ServerProcess process(dir.path());
    ASSERT_TRUE(process.wait_for_output("Starting NameServer on port " + std::to_string(name)))
        << process.out();

    support::TestClient client;
    ASSERT_TRUE(client.connect(name));
    ASSERT_TRUE(client.init());
    ASSERT_TRUE(client.send_operation(5));
    auto response = client.wait_response(5);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->debug_message, "Unsupported operation 5");
    ASSERT_TRUE(process.wait_for_output("Peer 1 constructed with NameServer handler"));

    auto out = process.out();
    EXPECT_EQ(lines_with(out, "Set `NoBanner: true` in config to disable this banner!").size(), 1u);
    auto steps = lines_with(out, "on port ");
    std::vector<std::string> expected = {
        "Setting up GameServer on port " + std::to_string(game),
        "Starting GameServer on port " + std::to_string(game),
        "Setting up MasterServer on port " + std::to_string(master),
        "Starting MasterServer on port " + std::to_string(master),
        "Setting up NameServer on port " + std::to_string(name),
        "Starting NameServer on port " + std::to_string(name),
    };
    ASSERT_EQ(steps.size(), expected.size()) << out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_NE(steps[i].find(expected[i]), std::string::npos) << steps[i];
    }
    auto go = out.find("Config looks alright, setting up accordingly");
    EXPECT_NE(go, std::string::npos);
    EXPECT_LT(go, out.find("Setting up GameServer"));

    process.signal(SIGINT);
    EXPECT_EQ(process.wait_exit(), 0);
}

// A port already taken by another program is reported and the other ports still serve.
TEST(Executable, TakenPortIsReportedAndOthersServe) {
    const auto taken = support::free_udp_port();
    tavix::rudp::UdpSocket holder;
    ASSERT_TRUE(holder.bind(taken, true));
    const auto free = support::free_udp_port();
    TempDir dir;
    dir.write("config.yml",
              "NoBanner: true\nServers:\n  MasterServer:\n    - port: " + std::to_string(taken) +
                  "\n  NameServer:\n    - port: " + std::to_string(free) + "\n");
    ServerProcess process(dir.path());
    ASSERT_TRUE(process.wait_for_output("Starting NameServer on port " + std::to_string(free)))
        << process.out();
    EXPECT_EQ(lines_with(process.out(), "Failed to bind MasterServer to port " + std::to_string(taken) + "!")
                  .size(),
              1u)
        << process.out();
    support::TestClient client;
    ASSERT_TRUE(client.connect(free));
    EXPECT_TRUE(client.time_ping().has_value());
    process.signal(SIGINT);
    EXPECT_EQ(process.wait_exit(), 0);
}

}  // namespace

namespace {

// The repository's own config.yml, as `make run` uses it, starts and accepts a connection.
TEST(Executable, DefaultConfigurationAcceptsAConnection) {
    TempDir dir;
    dir.write("config.yml", tavix::ser::read_whole_file(std::string(TAVIX_SOURCE_DIR) + "/config.yml"));
    ServerProcess process(dir.path());
    ASSERT_TRUE(process.wait_for_output("Starting NameServer on port 5058")) << process.out();
    if (!lines_with(process.out(), "Failed to bind").empty()) {
        GTEST_SKIP() << "a default port is taken on this machine:\n" << process.out();
    }
    support::TestClient client;
    ASSERT_TRUE(client.connect(5058));
    EXPECT_TRUE(client.time_ping().has_value());
    process.signal(SIGINT);
    EXPECT_EQ(process.wait_exit(), 0);
}

}  // namespace
