#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace support {

struct LogRecord {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
};

// While alive, every logger made by server::make_logger records into `records()` instead of the
// console (all levels, debug included). Restores the previous factory when destroyed.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LogRecord>& records() const { return *records_; }
    // Messages of one level, in order.
    std::vector<std::string> messages(spdlog::level::level_enum level) const;
    // Names of the loggers the factory was asked for, in order.
    const std::vector<std::string>& made() const { return *made_; }

  private:
    std::shared_ptr<std::vector<LogRecord>> records_;
    std::shared_ptr<std::vector<std::string>> made_;
    std::function<std::shared_ptr<spdlog::logger>(const std::string&)> previous_;
};

}  // namespace support
