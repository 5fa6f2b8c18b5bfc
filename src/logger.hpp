#pragma once

#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace server {

// Process-wide hook through which an embedding program supplies every logger of the server.
// Empty at start; nothing in the server sets it.
extern std::function<std::shared_ptr<spdlog::logger>(const std::string&)> logger_factory;

// The one way loggers are made: through `logger_factory` when set, otherwise a single-threaded
// console logger on standard output at info level; all of those share one sink and its
// formatter, and each keeps its own name and level. Loggers are not registered by name, so
// several may share a name (two connections with the same peer id on two ports do).
std::shared_ptr<spdlog::logger> make_logger(const std::string& name);

// Writes the console lines held back so far. The main loop calls it once per tick.
void flush_logs();

}  // namespace server
