#include "logger.hpp"

#include <unistd.h>

#include <cstdio>

#include "console_sink.hpp"

namespace server {

std::function<std::shared_ptr<spdlog::logger>(const std::string&)> logger_factory;

std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
    if (logger_factory) {
        auto factory = logger_factory;
        return factory(name);
    }
    // One sink (and with it one formatter) for every logger: there is one logger per connection,
    // and a sink of its own would cost each of them more than the connection's transport state.
    static const auto sink = std::make_shared<ConsoleSink>(::isatty(STDOUT_FILENO) == 1);
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(spdlog::level::info);
    return logger;
}

void flush_logs() {
    std::fflush(stdout);
}

}  // namespace server
