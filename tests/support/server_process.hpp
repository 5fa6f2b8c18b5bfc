#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace support {

// A fresh temporary directory, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    void write(const std::string& name, const std::string& text) const;

  private:
    std::string path_;
};

// The real server executable started in a directory of the test's choosing, with its standard
// output and error captured to files there. The process is killed if it is still running when
// the object goes.
class ServerProcess {
  public:
    ServerProcess(const std::string& working_dir, const std::vector<std::string>& args = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits until the process has ended; its exit code, or nothing on timeout or death by signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until standard output holds `text`; false on timeout or when the process ended first.
    bool wait_for_output(const std::string& text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void signal(int signal_number);
    bool running();

    std::string out() const;
    std::string err() const;
    // Signal number when it died by one.
    std::optional<int> term_signal() const { return term_signal_; }

  private:
    bool reap(bool block);

    std::string dir_;
    pid_t pid_ = -1;
    bool exited_ = false;
    std::optional<int> exit_code_;
    std::optional<int> term_signal_;
};

// Lines of `text` containing `part`, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& part);

// A UDP port on 127.0.0.1 that was free a moment ago.
unsigned short free_udp_port();

}  // namespace support
