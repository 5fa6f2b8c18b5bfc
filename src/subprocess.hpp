#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "config.hpp"
#include "ipc.hpp"
#include "serialization/message.hpp"
#include "tavix/server/pfr_codec.hpp"

namespace server {

// Child processes: a server entry flagged `subprocess` is served by a copy of this program started
// with "--child-fd <handle>", where the handle names the inherited end of the parent's link. The
// parent's first message on the link is the child's configuration.

// Process-wide: starts one child for the link end named by the handle text. A parent's `main`
// installs `make_subprocess_starter`; a child leaves it empty and so never starts children.
extern std::function<void(const std::string&)> handle_start_subprocess;

inline constexpr std::string_view child_fd_option = "--child-fd";
inline constexpr std::string_view invalid_ipc_descriptor_text = "Invalid IPC descriptor! Dying...";

// How long a child waits for its configuration before it gives up; the parent sends it right after
// the start, so only a broken parent makes a child wait this long.
inline constexpr std::uint32_t config_wait_ms = 10000;

// The running executable. argv[0] may be a bare name resolved through PATH, or a path relative to
// a working directory that has changed since.
inline constexpr const char* own_executable_path = "/proc/self/exe";

// Child mode: the program path and at least two more arguments, the first exactly "--child-fd".
bool is_child_command_line(int argc, const char* const* argv);

// The descriptor named after "--child-fd": decimal digits only, not the invalid value, an open
// descriptor, and a socket (anything else cannot be the parent's link). Nothing otherwise.
std::optional<IPC::Socket> parse_child_descriptor(std::string_view text);

// Runs `executable` with `arguments` (the first being the name the program sees as argv[0]),
// without waiting for it. `inherited_fd` is the only descriptor beyond the standard streams that
// the new program keeps. The child is remembered for `reap_subprocesses`. Returns the child's
// process id, or the errno of the failed fork or exec.
struct SpawnResult {
    pid_t pid = -1;
    int error = 0;
};
SpawnResult spawn_with_descriptor(const char* executable, const std::vector<std::string>& arguments,
                                  int inherited_fd);

// Starts a copy of the running executable with "--child-fd <handle text>". On failure writes
// "CreateProcess to create subprocess failed! Error: " and the errno to standard error.
void start_subprocess(const std::string& program_name, const std::string& handle_text);

// The function a parent installs in `handle_start_subprocess`; it keeps the program name to show as
// the child's argv[0].
std::function<void(const std::string&)> make_subprocess_starter(std::string program_name);

// Collects every child that has ended, without blocking, so none stays a zombie. Returns the
// number collected.
std::size_t reap_subprocesses();

// The parent's own settings from which a child's configuration is derived.
struct ChildConfigSource {
    const std::vector<ServerConfig>& servers;
    bool enable_ipv6;
    std::uint32_t max_connections;
    std::uint8_t max_game_peers;
    std::uint32_t tick_time_budget;
    std::uint32_t max_room_footprint_bytes;
    std::uint32_t max_room_footprint_complexity;
    bool max_room_footprint_exceed_kill;
    const std::string& settings_database;
    const std::optional<HttpServerConfig>& http_config;
};

// The configuration of the child serving `entry`: every entry copied, not a subprocess, and skipped
// unless it has the entry's port and type; no regions; the parent's limits; the settings database
// opened read-only; the HTTP port moved by the low 16 bits of the parent's end of the link, so that
// children of one parent do not collide on it.
ServerManagerConfig make_child_config(const ChildConfigSource& parent, const ServerConfig& entry,
                                      IPC::Socket link_socket);

// The configuration as the link carries it: a GenericValueMessage, not encrypted. With borrowed
// strings, so `config` must outlive the message.
pfr_codec::result<tavix::ser::Message> make_config_message(const ServerManagerConfig& config);

// Waits for the first message on the parent link, at most `timeout_ms`, and decodes it as the
// child's configuration. Throws std::runtime_error when none arrives in time, the link fails, the
// message is of another kind or does not decode.
ServerManagerConfig receive_child_config(IPC& link, std::uint32_t timeout_ms);

}  // namespace server
