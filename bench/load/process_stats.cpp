/*
 * Samples a process's CPU time and resident memory from /proc, starts a server binary as a child
 * process, and asks the kernel for an unused UDP port. The pid from the spawn is what the reader
 * takes. CPU time is cumulative, so a caller reads it before and after an interval and subtracts.
 * Nothing is kept between calls.
 */
#include "process_stats.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace load {

ProcStat read_proc(pid_t pid) {
    ProcStat out;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    const auto close = text.rfind(')');
    // One space follows the ')', so close + 2 is where field 3 begins; the size check keeps substr
    // from throwing on truncated text.
    if (close != std::string::npos && close + 2 <= text.size()) {
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        unsigned long ticks = 0;
        // Fields 3.. follow the name; utime and stime are 14 and 15.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i >= 14) {
                ticks += std::stoul(field);
            }
        }
        // Ticks to seconds: at 100 ticks per second, 250 ticks are 2.5 s.
        out.cpu_s = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            out.rss_kib = std::stol(line.substr(6));
        }
    }
    return out;
}

pid_t spawn_server(const std::string& binary, const std::string& dir, int cpu) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            ::sched_setaffinity(0, sizeof set, &set);
        }
        if (::chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        const int out = ::open("server.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    return pid;
}

std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed port makes bind choose a free one, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace load
