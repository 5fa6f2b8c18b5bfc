#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ipc.hpp"
#include "support/ipc_peers.hpp"

namespace {

using server::IPC;
using Bytes = std::vector<std::uint8_t>;
using tavix::test::wait_readable;
using tavix::test::write_all;

Bytes frame_of(const Bytes& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes patterned(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 31 + seed);
    }
    return out;
}

Bytes read_exactly(int fd, std::size_t size) {
    Bytes out(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out.data() + done, size - done);
        if (n <= 0) {
            ADD_FAILURE() << "read failed";
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return out;
}

std::string receive_error(IPC& link) {
    try {
        link.receive_frame();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

std::string send_error(IPC& link, const Bytes& body) {
    try {
        link.send_frame(body);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// One end is a link under test, the other a raw blocking descriptor.
struct RawPeer : ::testing::Test, tavix::test::RawLinkPeer {};

TEST(IpcParseHandle, AcceptsOnlyPlainDecimalWithin64Bits) {
    struct Case {
        const char* text;
        std::optional<unsigned long long> expected;
    };
    const Case cases[] = {
        {"123", 123ull},
        {"0", 0ull},
        {"18446744073709551615", 18446744073709551615ull},
        {"007", 7ull},
        {"", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {"12a", std::nullopt},
        {" 12", std::nullopt},
        {"12 ", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IPC::parse_handle(c.text), c.expected) << "text '" << c.text << "'";
    }
}

// Guards against an unconnected link touching descriptor -1 or reporting a send as done.
TEST(IpcLink, UnconnectedLinkReceivesNothingAndRefusesToSend) {
    IPC link(IPC::invalid_socket);
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(link.child_socket, IPC::invalid_socket);
    EXPECT_EQ(link.receive_frame(), std::nullopt);
    EXPECT_EQ(send_error(link, Bytes{1, 2}), "Attempted to send message over unconnected IPC!");
    EXPECT_TRUE(link.send_buffer.empty());
    EXPECT_TRUE(link.flush());
}

// Guards against handle setup errors being swallowed: a descriptor that is not open must not become
// a connected link.
TEST(IpcLink, ConstructorsNameTheSocketThatCannotBeConfigured) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const IPC::Socket closed_fd = static_cast<IPC::Socket>(fds[1]);
    ::close(fds[1]);
    const IPC::Socket open_fd = static_cast<IPC::Socket>(fds[0]);

    auto error_of = [](auto make) -> std::string {
        try {
            make();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(error_of([&] { IPC{closed_fd}; }), "Failed to configure IPC socket");
    EXPECT_EQ(error_of([&] { IPC(closed_fd, open_fd); }), "Failed to configure parent IPC socket");
    EXPECT_EQ(error_of([&] { IPC(open_fd, closed_fd); }), "Failed to configure child IPC socket");
    // A handle beyond the descriptor range must not be truncated onto some other descriptor.
    EXPECT_EQ(error_of([&] { IPC{IPC::Socket{1} << 40}; }), "Failed to configure IPC socket");
    // The failed constructions left the caller's handle open.
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    ::close(fds[0]);
}

// Guards against the parent's end leaking into the child (close-on-exec) or the child's end not
// surviving exec, and against blocking sockets stalling the main loop.
TEST(IpcLink, CreatePairGivesANonBlockingPairWithOnlyTheChildEndInheritable) {
    auto pair = IPC::create_pair();
    ASSERT_TRUE(pair.has_value());
    ASSERT_TRUE(pair->connected());
    ASSERT_NE(pair->child_socket, IPC::invalid_socket);
    const int parent_fd = static_cast<int>(pair->socket);
    const int child_fd = static_cast<int>(pair->child_socket);
    EXPECT_NE(::fcntl(parent_fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(child_fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(parent_fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(child_fd, F_GETFL) & O_NONBLOCK, 0);

    // The child adopts its own copy of the handle, as after exec; the parent then lets go of its copy.
    IPC child(static_cast<IPC::Socket>(::dup(child_fd)));
    pair->close_child();
    EXPECT_EQ(pair->child_socket, IPC::invalid_socket);
    EXPECT_EQ(::fcntl(child_fd, F_GETFD), -1);  // really closed
    pair->close_child();                        // a second call is harmless

    pair->send_frame(Bytes{1, 2, 3});
    child.send_frame(Bytes{9});
    ASSERT_TRUE(wait_readable(child.socket));
    EXPECT_EQ(child.receive_frame(), (Bytes{1, 2, 3}));
    ASSERT_TRUE(wait_readable(pair->socket));
    EXPECT_EQ(pair->receive_frame(), (Bytes{9}));
}

// Guards against wrong big-endian framing: the bytes on the wire are pinned by hand.
TEST_F(RawPeer, SendWritesBigEndianLengthThenBody) {
    link.send_frame(Bytes{0xAA, 0xBB, 0xCC});
    link.send_frame(Bytes{});
    EXPECT_EQ(read_exactly(raw, 11),
              (Bytes{0x00, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(link.has_pending_send());
}

// Guards against a frame being taken before its last byte, or a split header being misread.
TEST_F(RawPeer, FrameSplitAtEveryByteArrivesOnlyWhenComplete) {
    const Bytes first = frame_of(Bytes{0x10, 0x20, 0x30, 0x40, 0x50});
    const Bytes second = frame_of(Bytes{0x01});
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    for (std::size_t split = 1; split < stream.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        write_all(raw, Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)));
        std::vector<Bytes> got;
        while (auto body = link.receive_frame()) {
            got.push_back(*body);
        }
        EXPECT_EQ(got.size(), split >= first.size() ? 1u : 0u);
        write_all(raw, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end()));
        while (auto body = link.receive_frame()) {
            got.push_back(*body);
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], (Bytes{0x10, 0x20, 0x30, 0x40, 0x50}));
        EXPECT_EQ(got[1], (Bytes{0x01}));
        EXPECT_TRUE(link.receive_buffer.empty());
    }
}

TEST_F(RawPeer, FrameFedOneByteAtATime) {
    const Bytes body = patterned(300, 7);
    const Bytes stream = frame_of(body);
    for (std::size_t i = 0; i + 1 < stream.size(); ++i) {
        write_all(raw, Bytes{stream[i]});
        ASSERT_EQ(link.receive_frame(), std::nullopt) << "after byte " << i;
    }
    write_all(raw, Bytes{stream.back()});
    EXPECT_EQ(link.receive_frame(), body);
}

// Guards against losing the second of two frames that arrive in one read, and against a zero-length
// body stalling or swallowing what follows it.
TEST_F(RawPeer, BackToBackFramesIncludingAnEmptyBodyComeOneByOne) {
    Bytes stream = frame_of(Bytes{1});
    for (const Bytes& body : {Bytes{}, Bytes{2, 3}, Bytes{}}) {
        const Bytes f = frame_of(body);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    write_all(raw, stream);
    EXPECT_EQ(link.receive_frame(), (Bytes{1}));
    EXPECT_EQ(link.receive_frame(), (Bytes{}));
    EXPECT_EQ(link.receive_frame(), (Bytes{2, 3}));
    EXPECT_EQ(link.receive_frame(), (Bytes{}));
    EXPECT_EQ(link.receive_frame(), std::nullopt);
    EXPECT_TRUE(link.connected());
}

// Guards against 32-bit length arithmetic: 0xFFFFFFFF + 4 wrapping to 3 would take a bogus frame.
TEST_F(RawPeer, LengthNearTwoToThe32DoesNotWrap) {
    write_all(raw, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xAB, 0xCD, 0xEF});
    EXPECT_EQ(link.receive_frame(), std::nullopt);
    EXPECT_EQ(link.receive_buffer.size(), 7u);
    EXPECT_TRUE(link.connected());
}

// Guards against a close dropping whole frames that were read in the same call, and against
// the close being reported more than once.
TEST_F(RawPeer, EndOfStreamDeliversPendingFramesBeforeReportingTheClose) {
    Bytes stream = frame_of(Bytes{1, 1});
    const Bytes second = frame_of(Bytes{2});
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), {0x00, 0x00, 0x00, 0x09, 0x33});  // a partial third frame
    write_all(raw, stream);
    close_raw();

    EXPECT_EQ(link.receive_frame(), (Bytes{1, 1}));
    EXPECT_EQ(link.receive_frame(), (Bytes{2}));
    EXPECT_EQ(receive_error(link), "Unrecoverable communication error in IPC: Connection reset");
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(link.receive_buffer, (Bytes{0x00, 0x00, 0x00, 0x09, 0x33}));
    EXPECT_EQ(link.receive_frame(), std::nullopt);
    EXPECT_EQ(send_error(link, Bytes{1}), "Attempted to send message over unconnected IPC!");
}

TEST_F(RawPeer, EndOfStreamWithNothingPendingIsReportedAtOnce) {
    close_raw();
    EXPECT_EQ(receive_error(link), "Unrecoverable communication error in IPC: Connection reset");
    EXPECT_EQ(link.receive_frame(), std::nullopt);
}

// Guards against SIGPIPE killing the process and against a failed send being reported as success.
TEST_F(RawPeer, SendToAClosedPeerFailsWithoutASignal) {
    close_raw();
    EXPECT_EQ(send_error(link, Bytes{1, 2, 3}),
              "Unrecoverable communication error in IPC: Connection reset?");
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(send_error(link, Bytes{1}), "Attempted to send message over unconnected IPC!");
}

// Guards against read errors other than a close being treated as would-block (a silent dead link).
TEST(IpcLink, ReadErrorClosesTheLinkWithSocketError) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[1]);
    IPC link(static_cast<IPC::Socket>(pipe_fds[0]));  // not a socket: every receive call fails
    EXPECT_EQ(receive_error(link), "Unrecoverable communication error in IPC: Socket error");
    EXPECT_FALSE(link.connected());
    EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFD), -1);
}

struct LinkPair : ::testing::Test, tavix::test::ParentChildLinks {
    // Runs both ends until `want` bodies have reached the child, waiting on readiness, not on time.
    std::vector<Bytes> pump_to_child(std::size_t want) {
        std::vector<Bytes> got;
        for (int round = 0; round < 100000 && got.size() < want; ++round) {
            parent.flush();
            if (!wait_readable(child.socket)) {
                ADD_FAILURE() << "child never became readable";
                break;
            }
            while (auto body = child.receive_frame()) {
                got.push_back(std::move(*body));
            }
        }
        return got;
    }
};

// Guards against a frame larger than the socket buffer being cut or reordered when it leaves in pieces.
TEST_F(LinkPair, FrameLargerThanTheSocketBufferArrivesWhole) {
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    ASSERT_EQ(::getsockopt(static_cast<int>(parent.socket), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
    const Bytes big = patterned(static_cast<std::size_t>(sndbuf) * 8 + 12345, 3);
    parent.send_frame(big);
    EXPECT_TRUE(parent.has_pending_send());
    const auto got = pump_to_child(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], big);
    EXPECT_FALSE(parent.has_pending_send());
}

// Guards against frames queued behind a would-block send being lost or reordered, and against the last
// one staying stuck until another message is sent (`flush` moves it on).
TEST_F(LinkPair, WouldBlockSendQueuesFramesAndFlushDeliversThemInOrder) {
    std::vector<Bytes> sent;
    for (std::uint8_t i = 0; !parent.has_pending_send(); ++i) {
        sent.push_back(patterned(64 * 1024, i));
        parent.send_frame(sent.back());
        ASSERT_LT(sent.size(), 10000u) << "the socket never filled up";
    }
    const std::size_t queued = parent.send_buffer.size();
    sent.push_back(patterned(1000, 0xEE));
    parent.send_frame(sent.back());  // would block at once: appended behind the queue
    EXPECT_EQ(parent.send_buffer.size(), queued + 4 + 1000);

    const auto got = pump_to_child(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i], sent[i]) << "frame " << i;
    }
    EXPECT_TRUE(parent.flush());
}

// Guards against a moved-from link closing the descriptors it handed over.
TEST_F(LinkPair, MovedFromLinkIsUnconnectedAndClosesNothing) {
    {
        IPC moved(std::move(parent));
        EXPECT_FALSE(parent.connected());
        EXPECT_EQ(parent.child_socket, IPC::invalid_socket);
        IPC sink(IPC::invalid_socket);
        sink = std::move(moved);
        EXPECT_FALSE(moved.connected());
        parent = std::move(sink);
    }
    parent.send_frame(Bytes{5});
    ASSERT_TRUE(wait_readable(child.socket));
    EXPECT_EQ(child.receive_frame(), (Bytes{5}));
}

// Guards against assigning over a link leaking its descriptor: the peer must see the close.
TEST_F(LinkPair, AssigningOverALinkClosesItsSocket) {
    parent = IPC(IPC::invalid_socket);
    ASSERT_TRUE(wait_readable(child.socket));
    EXPECT_EQ(receive_error(child), "Unrecoverable communication error in IPC: Connection reset");
}

}  // namespace
