#include "logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "console_sink.hpp"
#include "support/log_capture.hpp"

namespace server {
namespace {

// Guards against registering loggers by name: a second logger of one name must not fail or alias.
TEST(Logger, SameNameTwiceGivesTwoUnregisteredLoggers) {
    auto first = make_logger("Peer 1@127.0.0.1:5000");
    auto second = make_logger("Peer 1@127.0.0.1:5000");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->name(), "Peer 1@127.0.0.1:5000");
    EXPECT_EQ(second->name(), first->name());
    EXPECT_EQ(spdlog::get(first->name()), nullptr);

    std::weak_ptr<spdlog::logger> gone = first;
    first.reset();
    EXPECT_TRUE(gone.expired());
}

TEST(Logger, DefaultIsSingleThreadedConsoleAtInfo) {
    auto logger = make_logger("ServerManager");
    EXPECT_EQ(logger->level(), spdlog::level::info);
    ASSERT_EQ(logger->sinks().size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<ConsoleSink>(logger->sinks()[0]), nullptr);
}

// One sink per connection cost each connection more memory than its transport state; the shared
// sink must still print every logger's own name.
TEST(Logger, ConsoleLoggersShareOneSinkAndKeepTheirNames) {
    auto first = make_logger("Peer 1@127.0.0.1:5000");
    auto second = make_logger("Peer -2@[::1]:6000");
    ASSERT_EQ(first->sinks().size(), 1u);
    ASSERT_EQ(second->sinks().size(), 1u);
    EXPECT_EQ(first->sinks()[0], second->sinks()[0]);
    second->set_level(spdlog::level::err);
    EXPECT_EQ(first->level(), spdlog::level::info);

    testing::internal::CaptureStdout();
    first->info("one");
    second->error("two");
    first->flush();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Peer 1@127.0.0.1:5000] [info] one"), std::string::npos) << out;
    EXPECT_NE(out.find("[Peer -2@[::1]:6000] [error] two"), std::string::npos) << out;
}

// Reads what has reached the pipe so far, without waiting.
std::string drain(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got <= 0) {
            return out;
        }
        out.append(buffer, static_cast<size_t>(got));
    }
}

// Off a terminal, a line per write made the console the cost of a new connection. Lines wait for
// the tick's flush, in order and unchanged; an error (or worse) takes everything before it out at
// once, so that what precedes a crash is not lost.
TEST(Logger, ConsoleLinesWaitForTheFlushButErrorsLeaveAtOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    {
        auto sink = std::make_shared<ConsoleSink>(false, out);
        sink->set_pattern("[%n] [%l] %v");
        spdlog::logger first("Peer 1@127.0.0.1:5000", sink);
        spdlog::logger second("ServerManager", sink);

        first.info("Peer {} constructed with {} handler", 1, "GameServer");
        second.warn("Tick time budget exhausted! {} servers deferred to next tick.", 2);
        EXPECT_EQ(drain(fds[0]), "");

        second.error("Failed to bind {} to port {}!", "GameServer", 5055);
        EXPECT_EQ(drain(fds[0]),
                  "[Peer 1@127.0.0.1:5000] [info] Peer 1 constructed with GameServer handler\n"
                  "[ServerManager] [warning] Tick time budget exhausted! 2 servers deferred to next tick.\n"
                  "[ServerManager] [error] Failed to bind GameServer to port 5055!\n");

        first.info("after");
        EXPECT_EQ(drain(fds[0]), "");
        sink->flush();
        EXPECT_EQ(drain(fds[0]), "[Peer 1@127.0.0.1:5000] [info] after\n");

        // What a sink holds is bounded: a tick that logs a lot writes as it goes.
        ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4 * ConsoleSink::max_held_bytes), 0);
        const std::string text(100, 'x');
        size_t logged = 0;
        while (logged < ConsoleSink::max_held_bytes + 1000) {
            first.info("{}", text);
            logged += text.size();
        }
        EXPECT_GE(drain(fds[0]).size(), ConsoleSink::max_held_bytes);
        sink->flush();
        drain(fds[0]);
        second.info("Stopping...");
    }
    // A sink writes what it still holds when it goes (at exit).
    EXPECT_EQ(drain(fds[0]), "[ServerManager] [info] Stopping...\n");
    std::fclose(out);
    ::close(fds[0]);
}

TEST(Logger, FactoryHookIsUsedWhenSet) {
    std::shared_ptr<spdlog::logger> handed_out;
    {
        support::LogCapture capture;
        handed_out = make_logger("HTTPServer");
        handed_out->info("hello {}", 1);
        EXPECT_EQ(capture.made(), std::vector<std::string>{"HTTPServer"});
        ASSERT_EQ(capture.records().size(), 1u);
        EXPECT_EQ(capture.records()[0].logger, "HTTPServer");
        EXPECT_EQ(capture.records()[0].message, "hello 1");
    }
    // With the hook cleared again, the console logger is made.
    EXPECT_FALSE(logger_factory);
    auto console = make_logger("HTTPServer");
    EXPECT_NE(console, handed_out);
    EXPECT_NE(std::dynamic_pointer_cast<ConsoleSink>(console->sinks()[0]), nullptr);
}

}  // namespace
}  // namespace server
