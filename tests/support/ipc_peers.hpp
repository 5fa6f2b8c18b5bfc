#pragma once

#include <cstdint>
#include <vector>

#include "ipc.hpp"

namespace tavix::test {

// A link whose other end is a raw blocking descriptor, through which a test writes and reads exact
// bytes.
struct RawLinkPeer {
    RawLinkPeer();
    ~RawLinkPeer();
    RawLinkPeer(const RawLinkPeer&) = delete;
    RawLinkPeer& operator=(const RawLinkPeer&) = delete;

    void close_raw();

    server::IPC link{server::IPC::invalid_socket};
    int raw = -1;
};

// Both ends of one link from IPC::create_pair, the child's adopted from its own copy of the handle
// as after exec; the parent has let go of its copy.
struct ParentChildLinks {
    ParentChildLinks();

    server::IPC parent{server::IPC::invalid_socket};
    server::IPC child{server::IPC::invalid_socket};
};

// Waits for the socket to become readable (or hung up); false after the timeout.
bool wait_readable(std::uint64_t socket, int timeout_ms = 2000);

// Writes every byte to a blocking descriptor; fails the current test when it cannot.
void write_all(int fd, const std::vector<unsigned char>& bytes);

}  // namespace tavix::test
