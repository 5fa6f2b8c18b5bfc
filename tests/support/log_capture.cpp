/*
 * Swaps the global logger factory for one whose loggers write into shared vectors, and puts the
 * old one back on destruction. Captures therefore have to end in the reverse order of their
 * creation.
 */
#include "support/log_capture.hpp"

#include <mutex>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "logger.hpp"

namespace support {

namespace {

// Runs without a lock (null_mutex), so captured loggers must not log from several threads at once.
class RecordingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    explicit RecordingSink(std::shared_ptr<std::vector<LogRecord>> records) : records_(std::move(records)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The message only views its name and text, so both are copied into strings that outlast
        // the log call.
        records_->push_back(LogRecord{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                                      std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

  private:
    std::shared_ptr<std::vector<LogRecord>> records_;
};

}  // namespace

LogCapture::LogCapture()
    : records_(std::make_shared<std::vector<LogRecord>>()),
      made_(std::make_shared<std::vector<std::string>>()),
      previous_(server::logger_factory) {
    // The lambda holds the vectors by shared_ptr, not through `this`, so a logger that outlives
    // the capture still has somewhere valid to write.
    server::logger_factory = [records = records_, made = made_](const std::string& name) {
        made->push_back(name);
        auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<RecordingSink>(records));
        logger->set_level(spdlog::level::trace);
        return logger;
    };
}

LogCapture::~LogCapture() {
    server::logger_factory = previous_;
}

std::vector<std::string> LogCapture::messages(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const LogRecord& record : *records_) {
        if (record.level == level) {
            out.push_back(record.message);
        }
    }
    return out;
}

}  // namespace support
