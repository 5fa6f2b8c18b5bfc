#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/server_process.hpp"
#include "support/settings_db.hpp"
#include "support/test_client.hpp"

namespace {

using support::lines_with;
using support::ServerProcess;
using support::TempDir;
namespace fs = std::filesystem;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process's arguments, split at the zero bytes.
std::vector<std::string> command_line(pid_t pid) {
    std::vector<std::string> out;
    const auto text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// The server processes running in `dir` (parent and children share the working directory), split
// into the one started without "--child-fd" and those started with it.
struct ServerProcesses {
    std::optional<pid_t> parent;
    std::vector<pid_t> children;
};

ServerProcesses processes_in(const std::string& dir) {
    ServerProcesses found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const auto name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code link_ec;
        if (fs::read_symlink(e.path() / "cwd", link_ec) != fs::path(dir)) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        const auto args = command_line(pid);
        if (args.size() >= 3 && args[1] == "--child-fd") {
            found.children.push_back(pid);
        } else if (!args.empty()) {
            found.parent = pid;
        }
    }
    return found;
}

bool is_gone_or_zombie(pid_t pid) {
    const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

bool is_gone(pid_t pid) {
    return !fs::exists("/proc/" + std::to_string(pid));
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct OpenFile {
    int fd;
    std::string target;
    dev_t dev;
    ino_t ino;
};

std::vector<OpenFile> open_files(pid_t pid) {
    std::vector<OpenFile> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        struct stat info {};
        std::error_code link_ec;
        const auto target = fs::read_symlink(e.path(), link_ec).string();
        if (::stat(e.path().c_str(), &info) != 0) {
            continue;
        }
        out.push_back({std::stoi(e.path().filename().string()), target, info.st_dev, info.st_ino});
    }
    return out;
}

std::string config_with_child(unsigned short master_port, unsigned short game_port,
                              const std::string& top_level = "") {
    return "NoBanner: true\n" + top_level +
           "Servers:\n"
           "  MasterServer:\n"
           "    - port: " +
           std::to_string(master_port) +
           "\n"
           "  GameServer:\n"
           "    - port: " +
           std::to_string(game_port) + "\n      subprocess: true\n";
}

// A descriptor that is open but not a socket (here the captured standard output, a file) cannot be
// a parent's link: adopting it would read a file as the configuration.
TEST(ChildExecutable, RefusesADescriptorThatIsNotASocket) {
    TempDir dir;
    ServerProcess process(dir.path(), {"--child-fd", "1"});
    ASSERT_EQ(process.wait_exit(), 1) << process.err();
    EXPECT_EQ(lines_with(process.err(), "Invalid IPC descriptor! Dying...").size(), 1u) << process.err();
    EXPECT_TRUE(process.out().empty()) << process.out();
}

// The parent and its one child, both up and logging.
struct ParentWithChild : ::testing::Test {
    void SetUp() override {
        master_port = support::free_udp_port();
        game_port = support::free_udp_port();
        dir.write("config.yml", config_with_child(master_port, game_port));
        process.emplace(dir.path());
        ASSERT_TRUE(process->wait_for_output("[Subprocess ")) << process->out() << process->err();
        ASSERT_TRUE(eventually([&] {
            found = processes_in(dir.path());
            return found.parent && found.children.size() == 1;
        })) << process->out();
        child = found.children[0];
    }

    std::string child_lines() const { return joined(lines_with(process->out(), "[Subprocess ")); }

    static std::string joined(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& l : lines) {
            out += l + "\n";
        }
        return out;
    }

    TempDir dir;
    unsigned short master_port = 0;
    unsigned short game_port = 0;
    std::optional<ServerProcess> process;
    ServerProcesses found;
    pid_t child = -1;
};

// The entry flagged `subprocess` must be served by the child alone, under the child's own logger;
// a child that also opened the parent's ports would collide with them.
TEST_F(ParentWithChild, ChildServesOnlyItsOwnEntry) {
    const auto game = std::to_string(game_port);
    const auto master = std::to_string(master_port);
    EXPECT_TRUE(process->wait_for_output("Starting GameServer on port " + game)) << process->out();
    EXPECT_EQ(lines_with(process->out(), "Setting up GameServer on port " + game + " as a subprocess").size(),
              1u)
        << process->out();
    // The parent opens the master port itself and not the game port.
    EXPECT_EQ(
        lines_with(process->out(), "[ServerManager] [info] Setting up MasterServer on port " + master).size(),
        1u)
        << process->out();
    EXPECT_TRUE(lines_with(process->out(), "[ServerManager] [info] Starting GameServer").empty())
        << process->out();
    // The child opens the game port only, and never starts children of its own.
    const auto child_log = child_lines();
    EXPECT_EQ(lines_with(child_log, "Starting GameServer on port " + game).size(), 1u) << child_log;
    EXPECT_TRUE(lines_with(child_log, "MasterServer").empty()) << child_log;
    EXPECT_TRUE(lines_with(child_log, "as a subprocess").empty()) << child_log;

    // The child answers on its port: its handler is built under the child's loggers.
    support::TestClient client;
    ASSERT_TRUE(client.connect(game_port));
    EXPECT_TRUE(client.init());
    EXPECT_TRUE(process->wait_for_output("Peer 1 constructed with GameServer handler")) << process->out();
    // Named after its end of the link, the descriptor it was given.
    const auto args = command_line(child);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(lines_with(child_log, "[Subprocess " + args[2] + " ServerManager]").size(),
              lines_with(child_log, "[Subprocess ").size())
        << child_log;
}

// The child inherits its link and the standard streams, nothing else of the parent: a leaked socket
// or file would stay open after the parent closed it.
TEST_F(ParentWithChild, NoParentDescriptorLeaksIntoTheChild) {
    const auto args = command_line(child);
    ASSERT_EQ(args.size(), 3u);
    const int link_fd = std::stoi(args[2]);

    std::set<std::pair<dev_t, ino_t>> parent_objects;
    for (const auto& f : open_files(*found.parent)) {
        // Anonymous objects (epoll) share one inode; they are never inherited as such below.
        if (f.fd >= 3 && !f.target.starts_with("anon_inode:")) {
            parent_objects.insert({f.dev, f.ino});
        }
    }
    bool saw_link = false;
    for (const auto& f : open_files(child)) {
        if (f.fd < 3) {
            continue;
        }
        if (f.fd == link_fd) {
            saw_link = true;
            EXPECT_TRUE(f.target.starts_with("socket:")) << f.target;
        }
        EXPECT_FALSE(parent_objects.contains({f.dev, f.ino})) << "fd " << f.fd << " -> " << f.target;
    }
    EXPECT_TRUE(saw_link);
}

// A parent that goes away (even by SIGKILL, with no chance to say so) must not leave its child
// serving on alone.
TEST_F(ParentWithChild, ChildStopsWhenTheParentIsKilled) {
    process->signal(SIGKILL);
    EXPECT_TRUE(eventually([&] {
        return !lines_with(read_text(dir.path() + "/stdout.txt"),
                           "Parent has closed the IPC connection. Stopping...")
                    .empty();
    })) << read_text(dir.path() + "/stdout.txt");
    EXPECT_TRUE(eventually([&] { return is_gone_or_zombie(child); }));
    // Only the child logs the line, once.
    const auto out = read_text(dir.path() + "/stdout.txt");
    const auto stop = lines_with(out, "Parent has closed the IPC connection. Stopping...");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_NE(stop[0].find("[Subprocess "), std::string::npos) << stop[0];
}

// A child that dies must neither end the parent nor stay behind as a zombie.
TEST_F(ParentWithChild, ParentOutlivesAKilledChild) {
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_TRUE(process->wait_for_output("Lost the link to subprocess on port " + std::to_string(game_port)))
        << process->out();
    EXPECT_TRUE(eventually([&] { return is_gone(child); })) << "child not collected";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(process->running());
    // Its own port still serves.
    support::TestClient client;
    ASSERT_TRUE(client.connect(master_port));
    EXPECT_TRUE(client.init());
    // Still in its loop: it ends in order when asked to.
    process->signal(SIGINT);
    EXPECT_EQ(process->wait_exit(), 0) << process->err();
    EXPECT_TRUE(lines_with(process->out(), "Parent has closed the IPC connection").empty());
}

// The access mode of the descriptors through which `pid` holds `file` open (O_RDONLY, O_RDWR).
std::vector<int> access_modes(pid_t pid, const std::string& file) {
    std::vector<int> modes;
    for (const auto& f : open_files(pid)) {
        if (f.target != file) {
            continue;
        }
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(f.fd));
        std::string field;
        while (info >> field) {
            if (field == "flags:") {
                std::string octal;
                info >> octal;
                modes.push_back(std::stoi(octal, nullptr, 8) & O_ACCMODE);
            }
        }
    }
    return modes;
}

// The parent migrates the settings database; its child must open the same file read-only, or two
// processes would write one schema.
TEST(ChildExecutable, OpensTheSettingsDatabaseReadOnly) {
    TempDir dir;
    const auto master_port = support::free_udp_port();
    const auto game_port = support::free_udp_port();
    dir.write("config.yml", config_with_child(master_port, game_port, "SettingsDatabase: settings.db\n"));
    ServerProcess process(dir.path());
    ASSERT_TRUE(process.wait_for_output("Starting GameServer on port " + std::to_string(game_port)))
        << process.out() << process.err();
    ServerProcesses found;
    ASSERT_TRUE(eventually([&] {
        found = processes_in(dir.path());
        return found.parent && found.children.size() == 1;
    })) << process.out();
    const std::string file = dir.path() + "/settings.db";
    EXPECT_EQ(access_modes(*found.parent, file), std::vector<int>{O_RDWR});
    EXPECT_EQ(access_modes(found.children[0], file), std::vector<int>{O_RDONLY});
    EXPECT_EQ(lines_with(process.out(), "Using settings database!").size(), 2u) << process.out();
    EXPECT_EQ(support::schema_versions(file), std::vector<int>({1, 2, 3}));
    process.signal(SIGINT);
    EXPECT_EQ(process.wait_exit(), 0) << process.err();
}

}  // namespace
