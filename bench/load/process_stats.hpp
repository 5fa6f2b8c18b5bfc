#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// What the load program reads of the server process, and how it picks its ports.
namespace load {

struct ProcStat {
    double cpu_s = 0;  // user + system time
    long rss_kib = 0;  // VmRSS
};

// From /proc/<pid>/stat and /proc/<pid>/status; zeros for what cannot be read.
ProcStat read_proc(pid_t pid);

// Starts the server binary in `dir` (which holds its config.yml), its output in dir/server.out;
// pinned to `cpu` when that is not negative.
pid_t spawn_server(const std::string& binary, const std::string& dir, int cpu = -1);

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();

}  // namespace load
