#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace server {

// Where console loggers write. On a terminal: coloured, each line at once. Otherwise (a file or a
// pipe) the lines are held and leave in one write when the main loop flushes once per tick,
// instead of one write per line; an error or critical line takes everything held out at once, and
// what is held at exit is written then.
class ConsoleSink final : public spdlog::sinks::sink {
  public:
    // `terminal`: whether standard output is one (then lines are coloured and never held).
    // `out`: where held lines go; standard output but in tests.
    explicit ConsoleSink(bool terminal, std::FILE* out = stdout);
    // Lines still held are written.
    ~ConsoleSink() override;
    ConsoleSink(const ConsoleSink&) = delete;
    ConsoleSink& operator=(const ConsoleSink&) = delete;

    void log(const spdlog::details::log_msg& message) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    bool holds_lines() const { return !terminal_; }
    // Held lines beyond this are written at once.
    static constexpr size_t max_held_bytes = 64 * 1024;

  private:
    bool terminal_;
    std::FILE* out_;
    spdlog::sinks::stdout_color_sink_st coloured_;
    std::unique_ptr<spdlog::formatter> formatter_;
    std::string held_;
};

}  // namespace server
