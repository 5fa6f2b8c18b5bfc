/*
 * Keeps two registrations in step, the kernel's interest list and a map from socket to callback,
 * and turns ready events into callback calls. Adding writes the kernel side first and the map only
 * on success. A wait gets each socket number back through `data.u64`, finds its callback in the
 * map and runs it on the calling thread.
 */
#include "sock_selector.hpp"

#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace server {

SockSelector::SockSelector() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), events_(initial_events) {
    if (epoll_ < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
}

SockSelector::~SockSelector() {
    if (epoll_ >= 0) {
        ::close(epoll_);
    }
}

std::uint32_t SockSelector::epoll_events_for(std::uint8_t flags) {
    // Epoll reports a hang-up whether asked or not, so flags 0 still yield it.
    std::uint32_t events = EPOLLHUP;
    if (flags & flag_read) {
        events |= EPOLLIN | EPOLLRDHUP;
    }
    if (flags & flag_write) {
        events |= EPOLLOUT;
    }
    if (flags & flag_error) {
        events |= EPOLLERR;
    }
    return events;
}

bool SockSelector::add(Socket socket, Callback callback, std::uint8_t flags) {
    epoll_event event{};
    event.events = epoll_events_for(flags);
    event.data.u64 = socket;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, static_cast<int>(socket), &event) != 0) {
        return false;
    }
    callbacks_[socket] = std::move(callback);
    return true;
}

bool SockSelector::add(Socket socket, Callback callback) {
    return add(socket, std::move(callback), default_flags);
}

void SockSelector::remove(Socket socket) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
    callbacks_.erase(socket);
}

void SockSelector::modify(Socket socket, std::uint8_t flags) {
    epoll_event event{};
    event.events = epoll_events_for(flags);
    // EPOLL_CTL_MOD replaces the whole event, so the socket number must be filled in again.
    event.data.u64 = socket;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, static_cast<int>(socket), &event);
}

bool SockSelector::wait(std::int32_t timeout_ms) {
    // Epoll reads 0 as "do not wait", so 0 becomes -1 here, while 250 stays 250.
    return wait_events(timeout_ms == 0 ? -1 : timeout_ms);
}

bool SockSelector::poll() {
    return wait_events(0);
}

bool SockSelector::wait_events(int epoll_timeout_ms) {
    const int count =
        ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), epoll_timeout_ms);
    if (count < 0) {
        return false;
    }
    // A callback may add or remove sockets, its own included: look each one up afresh and call a
    // copy, so that removing the running callback does not destroy it mid-call.
    for (int i = 0; i < count; ++i) {
        const Socket socket = events_[static_cast<std::size_t>(i)].data.u64;
        const auto it = callbacks_.find(socket);
        // An earlier callback of this batch may have removed the socket, though its event was
        // already fetched.
        if (it == callbacks_.end()) {
            continue;
        }
        Callback callback = it->second;
        callback(socket);
    }
    // A full buffer may mean more sockets are ready: 128 events out of 128 make room for 256 next
    // time.
    if (static_cast<std::size_t>(count) == events_.size()) {
        events_.resize(events_.size() * 2);
    }
    return true;
}

}  // namespace server
