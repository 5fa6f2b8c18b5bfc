/*
 * Drives a SockSelector with real kernel descriptors: a descriptor is registered with a callback
 * through add, made ready, and then dispatched by wait or poll. Callbacks record their runs in
 * locals captured by reference, and the tests compare those records after the dispatch. Apart from
 * the listener's callback, none of them reads the pending byte, so a registered socket stays
 * readable from one wait to the next. RAII owners hold the descriptors open for the length of a
 * test.
 */
#include "sock_selector.hpp"

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace server {
namespace {

// A connected stream socket pair; `ours` is registered, `theirs` plays the remote side.
struct Pair {
    int ours = -1;
    int theirs = -1;
    Pair() {
        int fds[2];
        // Both ends are non-blocking, so a read from an empty socket returns an error instead of
        // hanging the test.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
    }
    ~Pair() {
        close_ours();
        close_theirs();
    }
    // Resetting the field to -1 makes a second call do nothing. The destructor depends on this
    // when a test has already closed one end, because the freed number could by then belong to
    // another descriptor.
    void close_ours() {
        if (ours >= 0)
            ::close(ours);
        ours = -1;
    }
    void close_theirs() {
        if (theirs >= 0)
            ::close(theirs);
        theirs = -1;
    }
    // A copy would close the same two descriptors a second time. Declaring these also rules out
    // moves, which is why containers hold Pair through unique_ptr.
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

// Owns one descriptor and closes it at scope end, for tests that need no remote side.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) { EXPECT_GE(fd, 0); }
    ~Fd() { ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

TEST(SockSelector, FlagsSelectEpollEvents) {
    EXPECT_EQ(SockSelector::epoll_events_for(0), 0x010u);
    EXPECT_EQ(SockSelector::epoll_events_for(1), 0x2011u);
    EXPECT_EQ(SockSelector::epoll_events_for(2), 0x014u);
    // Flags combine by OR: 5 is 1 | 4, so its mask is 0x2011 | 0x018 = 0x2019, and 7 adds the
    // 0x014 of flag 2 to give 0x201D. The bit 0x010 is present even for flags 0.
    EXPECT_EQ(SockSelector::epoll_events_for(4), 0x018u);
    EXPECT_EQ(SockSelector::epoll_events_for(5), 0x2019u);
    EXPECT_EQ(SockSelector::epoll_events_for(SockSelector::default_flags), 0x2019u);
    EXPECT_EQ(SockSelector::epoll_events_for(7), 0x201Du);
}

struct EventCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*act)(Pair&);
    bool called;
};

// Guards that every kind of readiness reaches the callback, and that an idle socket costs nothing.
TEST(SockSelector, SocketEventsRunCallbacks) {
    const EventCase cases[] = {
        {"idle", [](Pair&) {}, false},
        {"data", [](Pair& p) { ASSERT_EQ(::write(p.theirs, "x", 1), 1); }, true},
        {"peer_shutdown", [](Pair& p) { ::shutdown(p.theirs, SHUT_WR); }, true},
        {"peer_closed", [](Pair& p) { p.close_theirs(); }, true},
    };
    SockSelector selector;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::map<SockSelector::Socket, int> calls;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        pairs.push_back(std::make_unique<Pair>());
        const auto socket = static_cast<SockSelector::Socket>(pairs.back()->ours);
        ASSERT_TRUE(selector.add(socket, [&calls](SockSelector::Socket s) { ++calls[s]; }));
    }
    // The sockets are made ready only after the whole table is registered, so the single wait
    // below has three ready sockets to dispatch and must call each of them exactly once.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        cases[i].act(*pairs[i]);
    }
    EXPECT_TRUE(selector.wait(50));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Indexing the map inserts 0 for a socket that was never called, so the idle case compares
        // 0 with 0.
        EXPECT_EQ(calls[static_cast<SockSelector::Socket>(pairs[i]->ours)], cases[i].called ? 1 : 0)
            << cases[i].name;
    }
}

TEST(SockSelector, DuplicateAddFailsAndKeepsFirstCallback) {
    SockSelector selector;
    Pair pair;
    const auto socket = static_cast<SockSelector::Socket>(pair.ours);
    int first = 0, second = 0;
    ASSERT_TRUE(selector.add(socket, [&](SockSelector::Socket) { ++first; }));
    EXPECT_FALSE(selector.add(socket, [&](SockSelector::Socket) { ++second; }));
    ASSERT_EQ(::write(pair.theirs, "x", 1), 1);
    EXPECT_TRUE(selector.wait(50));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

TEST(SockSelector, AddOfInvalidHandleFails) {
    SockSelector selector;
    bool called = false;
    // The number is far above what the test process has open, so registration fails; the next
    // check shows that the failed add leaves no entry behind.
    EXPECT_FALSE(selector.add(987654, [&](SockSelector::Socket) { called = true; }));
    EXPECT_FALSE(selector.is_registered(987654));
}

TEST(SockSelector, RemoveUnknownSocketIsHarmless) {
    SockSelector selector;
    Pair pair;
    int calls = 0;
    ASSERT_TRUE(
        selector.add(static_cast<SockSelector::Socket>(pair.ours), [&](SockSelector::Socket) { ++calls; }));
    // The other end is an open descriptor that was never added. Removing it must leave the
    // registration of its partner working, which the write and wait then prove.
    selector.remove(static_cast<SockSelector::Socket>(pair.theirs));
    ASSERT_EQ(::write(pair.theirs, "x", 1), 1);
    EXPECT_TRUE(selector.wait(50));
    EXPECT_EQ(calls, 1);
}

// Guards against destroying the running callback: it removes itself and then uses its captures.
TEST(SockSelector, CallbackRemovesItself) {
    SockSelector selector;
    Pair pair;
    const auto socket = static_cast<SockSelector::Socket>(pair.ours);
    std::vector<std::string> seen;
    const std::string label(64, 'q');  // heap-held, so a freed capture is caught by the sanitizer
    // The label is captured by value and therefore lives inside the callback object, while the
    // selector and the vector are references. Reading label after remove works only if the
    // selector keeps that object alive until the call returns.
    ASSERT_TRUE(selector.add(socket, [&selector, &seen, label](SockSelector::Socket s) {
        selector.remove(s);
        seen.push_back(label);
    }));
    ASSERT_EQ(::write(pair.theirs, "x", 1), 1);
    EXPECT_TRUE(selector.wait(50));
    EXPECT_EQ(seen, std::vector<std::string>{label});
    EXPECT_FALSE(selector.is_registered(socket));
    // The byte is still unread, so a registration left behind would fire again here and raise the
    // size to 2. With nothing registered, the wait runs into its timeout and still returns true.
    EXPECT_TRUE(selector.wait(10));
    EXPECT_EQ(seen.size(), 1u);
}

// Guards against calling a callback that an earlier callback of the same wait removed.
TEST(SockSelector, CallbackRemovesAnotherReadySocket) {
    SockSelector selector;
    Pair a, b;
    int calls = 0;
    const auto sa = static_cast<SockSelector::Socket>(a.ours);
    const auto sb = static_cast<SockSelector::Socket>(b.ours);
    // Each callback removes the other socket, so the expected count is 1 whichever of the two is
    // dispatched first.
    ASSERT_TRUE(selector.add(sa, [&](SockSelector::Socket) { ++calls, selector.remove(sb); }));
    ASSERT_TRUE(selector.add(sb, [&](SockSelector::Socket) { ++calls, selector.remove(sa); }));
    ASSERT_EQ(::write(a.theirs, "x", 1), 1);
    ASSERT_EQ(::write(b.theirs, "x", 1), 1);
    EXPECT_TRUE(selector.wait(50));
    EXPECT_EQ(calls, 1);
}

TEST(SockSelector, CallbackAddsAnotherSocket) {
    SockSelector selector;
    Pair listener, accepted;
    const auto sl = static_cast<SockSelector::Socket>(listener.ours);
    const auto sa = static_cast<SockSelector::Socket>(accepted.ours);
    int accepted_calls = 0;
    // Reading the byte stops the listener from being ready again. Otherwise the second wait would
    // rerun this callback, and its add of an already registered socket would return false and fail
    // the expectation.
    ASSERT_TRUE(selector.add(sl, [&](SockSelector::Socket) {
        char c;
        (void)::read(listener.ours, &c, 1);
        EXPECT_TRUE(selector.add(sa, [&](SockSelector::Socket) { ++accepted_calls; }));
    }));
    ASSERT_EQ(::write(listener.theirs, "x", 1), 1);
    // This byte arrives before its socket is registered, so the later add has to pick up readiness
    // that already exists.
    ASSERT_EQ(::write(accepted.theirs, "y", 1), 1);
    EXPECT_TRUE(selector.wait(50));
    EXPECT_TRUE(selector.is_registered(sa));
    // The new socket is due in this wait only. Its byte is never read, so a call during the first
    // wait as well would make the count 2.
    EXPECT_TRUE(selector.wait(50));
    EXPECT_EQ(accepted_calls, 1);
}

// Guards that a full buffer grows instead of starving sockets beyond the first 128.
TEST(SockSelector, FullEventBufferDoubles) {
    // The two sizes sit on either side of the growth rule: 127 events leave one slot free and the
    // capacity stays at 128, while 128 events fill the buffer and it becomes 256.
    for (const std::size_t ready : {std::size_t{127}, std::size_t{128}}) {
        SockSelector selector;
        std::vector<std::unique_ptr<Fd>> fds;
        int calls = 0;
        for (std::size_t i = 0; i < ready; ++i) {
            // An initial count of 1 makes an eventfd readable at once, with no write and only one
            // descriptor per entry.
            fds.push_back(std::make_unique<Fd>(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK)));
            ASSERT_TRUE(selector.add(static_cast<SockSelector::Socket>(fds.back()->fd),
                                     [&](SockSelector::Socket) { ++calls; }));
        }
        EXPECT_EQ(selector.event_capacity(), 128u);
        EXPECT_TRUE(selector.wait(50));
        EXPECT_EQ(calls, static_cast<int>(ready));
        EXPECT_EQ(selector.event_capacity(), ready == 128 ? 256u : 128u) << ready;
    }
}

// Guards that a timeout of 0 means "no limit", not "poll once".
TEST(SockSelector, ZeroTimeoutWaitsUntilReady) {
    SockSelector selector;
    Pair pair;
    int calls = 0;
    ASSERT_TRUE(
        selector.add(static_cast<SockSelector::Socket>(pair.ours), [&](SockSelector::Socket) { ++calls; }));
    std::thread writer([fd = pair.theirs] {
        // The delay lets the wait start while nothing is ready; a wait that returned at once would
        // leave the count at 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        (void)::write(fd, "x", 1);
    });
    EXPECT_TRUE(selector.wait(0));
    // The join must come before the scope ends: destroying a joinable thread terminates the
    // program, and the pair has to stay open until the write is done.
    writer.join();
    EXPECT_EQ(calls, 1);
}

// Guards the main loop's poll after deferred work: it must never block, and still call back the
// sockets that are ready.
TEST(SockSelector, PollCallsReadySocketsWithoutWaiting) {
    SockSelector selector;
    Pair pair;
    int calls = 0;
    ASSERT_TRUE(
        selector.add(static_cast<SockSelector::Socket>(pair.ours), [&](SockSelector::Socket) { ++calls; }));
    // With nothing ready, poll still returns true, so the result alone does not tell whether a
    // callback ran.
    EXPECT_TRUE(selector.poll());
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(::write(pair.theirs, "x", 1), 1);
    EXPECT_TRUE(selector.poll());
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace server
