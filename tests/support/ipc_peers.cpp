/*
 * Gives tests both ends of an IPC link inside one process, plus poll and write helpers for its
 * descriptors. Either the far end stays a raw descriptor or both ends become server::IPC objects.
 * Setup failures throw, so a constructed object has its descriptors.
 */
#include "support/ipc_peers.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tavix::test {

RawLinkPeer::RawLinkPeer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    link = server::IPC(static_cast<server::IPC::Socket>(fds[0]));
    raw = fds[1];
}

RawLinkPeer::~RawLinkPeer() {
    close_raw();
}

void RawLinkPeer::close_raw() {
    // The -1 mark makes a second call do nothing, so the destructor can't close a reused
    // descriptor number after a test has already closed this end.
    if (raw >= 0) {
        ::close(raw);
        raw = -1;
    }
}

ParentChildLinks::ParentChildLinks() {
    auto pair = server::IPC::create_pair();
    if (!pair) {
        throw std::runtime_error("IPC::create_pair failed");
    }
    parent = std::move(*pair);
    // Duplicated before close_child(), so the child's end keeps a descriptor of its own when the
    // parent gives up its copy.
    child = server::IPC(static_cast<server::IPC::Socket>(::dup(static_cast<int>(parent.child_socket))));
    parent.close_child();
}

bool wait_readable(std::uint64_t socket, int timeout_ms) {
    pollfd p{static_cast<int>(socket), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

void write_all(int fd, const std::vector<unsigned char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the loop resumes at `done`.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ADD_FAILURE() << "write failed: errno " << errno;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace tavix::test
