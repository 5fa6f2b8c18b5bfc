#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// One raw TCP connection to a loopback HTTP port, written and read without blocking, so that a
// test can drive the server that answers it in the same thread.
class RawHttpClient {
  public:
    // `receive_buffer` > 0 sets SO_RCVBUF before connecting (small windows make replies leave in parts).
    explicit RawHttpClient(std::uint16_t port, int receive_buffer = 0);
    ~RawHttpClient();
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    bool send(std::string_view bytes);
    // Everything readable now is appended to `received()`; true once the server closed its side.
    bool read_available();
    const std::string& received() const { return received_; }
    bool peer_closed() const { return peer_closed_; }
    // Closes our side; `reset` makes it an RST instead of a FIN.
    void close(bool reset = false);
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string received_;
    bool peer_closed_ = false;
};

// Calls `pump` and reads until the server has closed the connection or `limit` pumps have run.
bool pump_until_closed(RawHttpClient& client, const std::function<void()>& pump, int limit = 2000);

// Connects, sends `request` at once and returns all the server sent before it closed (empty on a
// time-out), pumping the server in between.
std::string http_exchange(std::uint16_t port, std::string_view request, const std::function<void()>& pump);

struct HttpReply {
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(std::string_view name) const;
};

// Splits the bytes of one reply; nothing when there is no blank line.
std::optional<HttpReply> parse_http_reply(const std::string& bytes);

// A blocking GET from another process's server (no pump needed); the reply bytes, empty on failure.
std::string http_get_blocking(std::uint16_t port, const std::string& path,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();

}  // namespace support
