/*
 * Starts copies of the running program and prepares the configuration each one receives over an
 * inherited socket. In the parent, a handle text becomes a descriptor, fork and exec pass it on,
 * and the process id joins a list from which `reap_subprocesses` removes ended children. In the
 * child, the command line is recognised, the descriptor checked, and the first message awaited and
 * decoded. The list has no lock, so spawning and reaping must not run at the same time.
 */
#include "subprocess.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace server {

std::function<void(const std::string&)> handle_start_subprocess;

namespace {

// Children started by this process and not yet collected.
std::vector<pid_t>& started_children() {
    static std::vector<pid_t> pids;
    return pids;
}

// Runs in the forked child, so only async-signal-safe calls: every descriptor from 3 up is marked
// close-on-exec, then the link end is opened up again. Marking rather than closing keeps the error
// pipe working until the exec.
void limit_inherited_descriptors(int inherited_fd) {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Kernels before 5.11: mark each descriptor up to the process limit.
        rlimit limit{};
        // Stands when the limit cannot be read or is infinite. A limit of 4096 makes the loop
        // cover 3 to 4095.
        int highest = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
        }
        for (int fd = 3; fd < highest; ++fd) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    // Must come after the marking, which covered this descriptor too. A negative value passes on
    // nothing beyond the standard streams.
    if (inherited_fd >= 0) {
        ::fcntl(inherited_fd, F_SETFD, 0);
    }
}

// Sends the raw bytes of the errno to the parent, resuming after partial or interrupted writes.
// `_exit` skips the exit handlers and the stdio buffers that fork copied from the parent, which
// must not run or be flushed twice.
void write_error_and_exit(int pipe_fd, int error) {
    const char* bytes = reinterpret_cast<const char*>(&error);
    std::size_t done = 0;
    while (done < sizeof error) {
        const ssize_t n = ::write(pipe_fd, bytes + done, sizeof error - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::_exit(127);
}

}  // namespace

bool is_child_command_line(int argc, const char* const* argv) {
    return argc >= 3 && argv[1] != nullptr && std::string_view(argv[1]) == child_fd_option;
}

std::optional<IPC::Socket> parse_child_descriptor(std::string_view text) {
    const auto handle = IPC::parse_handle(text);
    // The range is checked before the cast to int, which would change larger numbers: 4294967299
    // would become 3 and name another descriptor.
    if (!handle || *handle == IPC::invalid_socket || *handle > static_cast<unsigned long long>(INT_MAX)) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(static_cast<int>(*handle), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return std::nullopt;
    }
    return static_cast<IPC::Socket>(*handle);
}

SpawnResult spawn_with_descriptor(const char* executable, const std::vector<std::string>& arguments,
                                  int inherited_fd) {
    // Everything the child needs is prepared before the fork: between fork and exec only
    // async-signal-safe calls are allowed.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) {
        // The pointers borrow from `arguments`, so that vector must stay unchanged until the exec.
        // `execv` asks for non-const pointers but does not write through them.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    // The exec failure travels back through a pipe that the successful exec closes.
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        return {-1, errno};
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first, because `close` may overwrite errno.
        const int error = errno;
        ::close(error_pipe[0]);
        ::close(error_pipe[1]);
        return {-1, error};
    }
    if (pid == 0) {
        ::close(error_pipe[0]);
        limit_inherited_descriptors(inherited_fd);
        ::execv(executable, argv.data());
        write_error_and_exit(error_pipe[1], errno);
    }
    ::close(error_pipe[1]);
    int exec_error = 0;
    std::size_t got = 0;
    // Blocks until the child has called exec. Success closes the child's write end, so the read
    // returns 0 and `got` stays 0; failure delivers a whole int. The parent had to close its own
    // write end first, or end of file would never come.
    while (got < sizeof exec_error) {
        const ssize_t n =
            ::read(error_pipe[0], reinterpret_cast<char*>(&exec_error) + got, sizeof exec_error - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(error_pipe[0]);
    if (got == sizeof exec_error) {
        // The exec failed: the child has ended already, collect it now.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return {-1, exec_error};
    }
    started_children().push_back(pid);
    return {pid, 0};
}

void start_subprocess(const std::string& program_name, const std::string& handle_text) {
    int inherited_fd = -1;
    const auto [end, parse_error] =
        std::from_chars(handle_text.data(), handle_text.data() + handle_text.size(), inherited_fd);
    SpawnResult result{-1, EBADF};
    // The whole text must be a non-negative number: "12" passes, while "12x" stops early and "-1"
    // is negative, so both keep the preset EBADF.
    if (parse_error == std::errc{} && end == handle_text.data() + handle_text.size() && inherited_fd >= 0) {
        result = spawn_with_descriptor(
            own_executable_path, {program_name, std::string(child_fd_option), handle_text}, inherited_fd);
    }
    if (result.pid < 0) {
        std::cerr << "CreateProcess to create subprocess failed! Error: " << result.error << std::endl;
    }
}

std::function<void(const std::string&)> make_subprocess_starter(std::string program_name) {
    return [program_name = std::move(program_name)](const std::string& handle_text) {
        start_subprocess(program_name, handle_text);
    };
}

std::size_t reap_subprocesses() {
    auto& pids = started_children();
    const auto before = pids.size();
    // Waits on each recorded id rather than on any child, so children started elsewhere in the
    // process keep their exit status. With WNOHANG a running child gives 0 and stays in the list.
    std::erase_if(pids, [](pid_t pid) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        // ECHILD: someone else collected it; nothing is left to wait for either way.
        return r == pid || (r < 0 && errno == ECHILD);
    });
    return before - pids.size();
}

ServerManagerConfig make_child_config(const ChildConfigSource& parent, const ServerConfig& entry,
                                      IPC::Socket link_socket) {
    ServerManagerConfig config;
    config.servers.reserve(parent.servers.size());
    for (const auto& server : parent.servers) {
        ServerConfig copy = server;
        copy.subprocess = false;
        // Port and type must both match: for an entry on port 4000, a server of another type on
        // 4000 is skipped. Skipped entries stay in the list, so positions match the parent's.
        copy.skip = !(server.port == entry.port && server.type == entry.type);
        config.servers.push_back(std::move(copy));
    }
    config.EnableIPv6 = parent.enable_ipv6;
    config.NoBanner = false;
    config.MaxConnections = parent.max_connections;
    config.MaxGamePeers = parent.max_game_peers;
    config.TickTimeBudget = parent.tick_time_budget;
    config.MaxRoomFootprintBytes = parent.max_room_footprint_bytes;
    config.MaxRoomFootprintComplexity = parent.max_room_footprint_complexity;
    config.MaxRoomFootprintExceedKill = parent.max_room_footprint_exceed_kill;
    if (!parent.settings_database.empty()) {
        // `resolve_database_target` peels this option off again: "settings.db" travels as
        // "settings.db:ro". Read-only also means that `SettingsManager` does not migrate, so the
        // child leaves the schema alone.
        config.SettingsDatabase = parent.settings_database + ":ro";
    }
    if (parent.http_config) {
        config.HTTP = *parent.http_config;
        // Port 8080 and link socket 23 give 8103. The cast keeps 16 bits, so 65530 and 10 give 4.
        config.HTTP->port = static_cast<std::uint16_t>(config.HTTP->port + (link_socket & 0xFFFFu));
    }
    return config;
}

pfr_codec::result<tavix::ser::Message> make_config_message(const ServerManagerConfig& config) {
    // `receive_child_config` decodes with the same depth limit; change both together, or one side
    // may refuse what the other accepts.
    auto tree = pfr_codec::encode(config, pfr_codec::options{.max_depth = 64, .borrow_strings = true});
    if (!tree) {
        return tl::unexpected(std::move(tree.error()));
    }
    tavix::ser::Message message;
    message.emplace_generic_value(std::move(*tree));
    message.encrypted = false;
    return message;
}

ServerManagerConfig receive_child_config(IPC& link, std::uint32_t timeout_ms) {
    using clock = std::chrono::steady_clock;
    // Fixed once, so wake-ups that bring no complete message do not extend the wait. The steady
    // clock ignores changes to the system time.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    std::optional<tavix::ser::Message> message;
    while (!(message = link.receive())) {
        if (!link.connected()) {
            throw std::runtime_error("Parent link is not connected; no configuration can arrive");
        }
        // Rounded up, so 0.4 ms left still counts as 1; rounding down would give up before the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            throw std::runtime_error("No configuration received from the parent within " +
                                     std::to_string(timeout_ms) + " ms");
        }
        pollfd waiting{static_cast<int>(link.socket), POLLIN, 0};
        // A timeout or a signal just goes round the loop, where the deadline decides. The clamp is
        // needed because `timeout_ms` can exceed what poll's int holds; a longer wait continues in
        // the next round.
        if (::poll(&waiting, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("Failed to wait for the configuration: ") +
                                     std::strerror(errno));
        }
    }
    // A first message of another kind ends the start at once; it is not skipped in favour of a
    // later one.
    if (message->index() != tavix::ser::message_kind::generic_value) {
        throw std::runtime_error("Unexpected IPC message type during subprocess initialization");
    }
    auto config = pfr_codec::decode<ServerManagerConfig>(
        message->get<tavix::ser::message_kind::generic_value>().value, pfr_codec::options{.max_depth = 64});
    if (!config) {
        throw std::runtime_error("Failed to decode ServerManagerConfig from IPC: " + config.error().message);
    }
    return std::move(*config);
}

}  // namespace server
