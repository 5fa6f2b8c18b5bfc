/*
 * Passes log lines straight to a coloured terminal sink, or formats and gathers them until a
 * flush, an error or the size cap. Pattern changes go to both formatters. No lock guards the
 * shared buffer, so calls must not overlap.
 */
#include "console_sink.hpp"

#include <cstdio>

#include <spdlog/pattern_formatter.h>

namespace server {

ConsoleSink::ConsoleSink(bool terminal, std::FILE* out)
    : terminal_(terminal),
      out_(out),
      coloured_(spdlog::color_mode::automatic),
      formatter_(std::make_unique<spdlog::pattern_formatter>()) {}

void ConsoleSink::log(const spdlog::details::log_msg& message) {
    if (terminal_) {
        coloured_.log(message);
        return;
    }
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    held_.append(line.data(), line.size());
    // Tested after the append, so the buffer may pass 64 KiB by part of a line before it is
    // written.
    if (message.level >= spdlog::level::err || held_.size() >= max_held_bytes) {
        flush();
    }
}

void ConsoleSink::flush() {
    if (terminal_) {
        coloured_.flush();
        return;
    }
    // One write for everything held (the stream's own buffer is smaller than a busy tick's lines).
    if (!held_.empty()) {
        std::fwrite(held_.data(), 1, held_.size(), out_);
        held_.clear();
    }
    std::fflush(out_);
}

ConsoleSink::~ConsoleSink() {
    flush();
}

void ConsoleSink::set_pattern(const std::string& pattern) {
    coloured_.set_pattern(pattern);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
}

void ConsoleSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    // Clone before the move below, which leaves `formatter` null.
    coloured_.set_formatter(formatter->clone());
    formatter_ = std::move(formatter);
}

}  // namespace server
