/*
 * Runs the server binary as a child process and watches it through its exit status and two output
 * files. The constructor forks and redirects, and the waiting methods then poll every 10 ms,
 * rereading the output file from disk where they look for text. Ending is noticed in one place,
 * the reap step, which records the result once and is shared by the waits, the running check and
 * the destructor.
 */
#include "support/server_process.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace support {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the six X characters inside this buffer, so the string must be writable and
    // holds the real path only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavix-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& text) const {
    std::ofstream out(path_ + "/" + name, std::ios::binary);
    out << text;
}

ServerProcess::ServerProcess(const std::string& working_dir, const std::vector<std::string>& args)
    : dir_(working_dir) {
    const std::string binary = TAVIX_SERVER_BINARY;
    const std::string out_path = dir_ + "/stdout.txt";
    const std::string err_path = dir_ + "/stderr.txt";
    // Built before the fork, because allocating memory is not allowed in the child. The pointers
    // refer to `binary` and `args`, and execv wants a null pointer at the end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec.
        if (chdir(working_dir.c_str()) != 0) {
            // _exit skips the exit handlers and stream buffers copied from the test process. A
            // child that fails before or at exec therefore shows up as exit code 127.
            _exit(127);
        }
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) {
            _exit(127);
        }
        // Descriptors 1 and 2 stay open across exec, so the server writes to the files without
        // knowing it.
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        // Blocks until the killed child is collected, so no zombie process remains.
        reap(true);
    }
}

// Returns true once the child has been collected. After that its number may be reused by the
// system, so `exited_` stops further waits and signals.
bool ServerProcess::reap(bool block) {
    if (exited_) {
        return true;
    }
    int status = 0;
    pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    // With WNOHANG a child that is still running gives 0; an error gives -1. Neither changes the
    // recorded state.
    if (r != pid_) {
        return false;
    }
    exited_ = true;
    if (WIFEXITED(status)) {
        exit_code_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        term_signal_ = WTERMSIG(status);
    }
    return true;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Empty when a signal ended the process, so callers tell that from a timeout through
    // term_signal.
    return exit_code_;
}

bool ServerProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (out().find(text) != std::string::npos) {
            return true;
        }
        if (reap(false) || std::chrono::steady_clock::now() > deadline) {
            // Reads once more, since the text may have been written between the check above and
            // the end of the process.
            return out().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ServerProcess::signal(int signal_number) {
    if (pid_ > 0 && !exited_) {
        kill(pid_, signal_number);
    }
}

bool ServerProcess::running() {
    // Not a pure query: it collects a child that has just ended and stores its exit code or
    // signal.
    return pid_ > 0 && !reap(false);
}

std::string ServerProcess::out() const {
    return read_file(dir_ + "/stdout.txt");
}

std::string ServerProcess::err() const {
    return read_file(dir_ + "/stderr.txt");
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(part) != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

unsigned short free_udp_port() {
    // Probed the way the server binds: dual-stack on the IPv6 wildcard.
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    int off = 0;
    // Turning this off makes the socket cover IPv4 as well, so a port in use there is avoided too.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    // The port in the zeroed address is 0, which asks the system to choose one; getsockname then
    // reads it back.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin6_port);
}

}  // namespace support
