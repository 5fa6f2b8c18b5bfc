#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

namespace server {

// Readiness multiplexer of the process over epoll: every socket the server waits on is registered
// with a callback, and one wait calls the callbacks of the sockets that became ready.
class SockSelector {
  public:
    using Socket = std::uint64_t;
    using Callback = std::function<void(Socket)>;

    // Flag bits of `add` and `modify`; hang-up is always selected.
    static constexpr std::uint8_t flag_read = 1;   // EPOLLIN | EPOLLRDHUP
    static constexpr std::uint8_t flag_write = 2;  // EPOLLOUT
    static constexpr std::uint8_t flag_error = 4;  // EPOLLERR
    static constexpr std::uint8_t default_flags = flag_read | flag_error;

    static constexpr std::size_t initial_events = 128;

    // Throws std::system_error when the epoll instance cannot be created: without it every
    // registration would fail and the main loop would spin.
    SockSelector();
    ~SockSelector();

    SockSelector(const SockSelector&) = delete;
    SockSelector& operator=(const SockSelector&) = delete;

    // Registers the socket; on failure (for example, already registered) the callback is dropped
    // and the earlier registration stays as it was.
    bool add(Socket socket, Callback callback, std::uint8_t flags);
    bool add(Socket socket, Callback callback);

    // Unregisters the socket and forgets its callback; an unknown socket is ignored.
    void remove(Socket socket);

    void modify(Socket socket, std::uint8_t flags);

    // Waits up to `timeout_ms` (0: no limit) and calls the callback of each ready socket.
    // False when the wait call itself failed.
    bool wait(std::int32_t timeout_ms);
    // Calls the callbacks of the sockets ready now, without waiting.
    bool poll();

    static std::uint32_t epoll_events_for(std::uint8_t flags);

    std::size_t event_capacity() const { return events_.size(); }
    bool is_registered(Socket socket) const { return callbacks_.contains(socket); }

  private:
    // `epoll_timeout_ms` as epoll takes it: -1 no limit, 0 no wait.
    bool wait_events(int epoll_timeout_ms);

    int epoll_ = -1;
    std::vector<epoll_event> events_;
    std::unordered_map<Socket, Callback> callbacks_;
};

}  // namespace server
