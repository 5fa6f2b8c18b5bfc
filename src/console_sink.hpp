#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace server {

// Where console loggers write. On a terminal: coloured, each line at once. Otherwise (a file or a
// pipe) the lines collect in standard output's buffer and leave together when the main loop
// flushes once per tick, instead of one write per line; errors and critical lines, and anything
// held at exit, are written at once.
class ConsoleSink final : public spdlog::sinks::sink {
  public:
    // `terminal`: whether standard output is one (then lines are coloured and never held).
    // `out`: where held lines go; standard output but in tests.
    explicit ConsoleSink(bool terminal, std::FILE* out = stdout);

    void log(const spdlog::details::log_msg& message) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    bool holds_lines() const { return !terminal_; }

  private:
    bool terminal_;
    std::FILE* out_;
    spdlog::sinks::stdout_color_sink_st coloured_;
    std::unique_ptr<spdlog::formatter> formatter_;
};

}  // namespace server
