#include "logger.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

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
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_st>(logger->sinks()[0]), nullptr);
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
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_st>(console->sinks()[0]), nullptr);
}

}  // namespace
}  // namespace server
