// Feeds arbitrary bytes through a real socket pair into a link, as a peer process might write them,
// and takes every message out. Each frame either yields a message or a runtime error; the stream
// may end anywhere. Configuration messages are decoded as a child would.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "config.hpp"
#include "ipc.hpp"
#include "tavix/server/pfr_codec.hpp"

namespace {

void take_all(server::IPC& link) {
    for (;;) {
        try {
            auto message = link.receive();
            if (!message) {
                return;
            }
            if (const auto* generic = message->get_if<8>()) {
                (void)server::pfr_codec::decode<server::ServerManagerConfig>(
                    generic->value, server::pfr_codec::options{64, false});
            }
        } catch (const std::runtime_error&) {
            if (!link.connected()) {
                return;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        return 0;
    }
    server::IPC link(static_cast<server::IPC::Socket>(fds[0]));
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fds[1], data + written, size - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        }
        take_all(link);
    }
    ::close(fds[1]);
    // Once the socket reports the hang-up, the close must be reported after the buffered frames.
    for (int round = 0; round < 3 && link.connected(); ++round) {
        pollfd ready{fds[0], POLLIN, 0};
        ::poll(&ready, 1, 1000);
        take_all(link);
    }
    if (link.connected()) {
        std::abort();
    }
    return 0;
}
