#include "logger.hpp"

#include <unistd.h>

#include "console_sink.hpp"

namespace server {

std::function<std::shared_ptr<spdlog::logger>(const std::string&)> logger_factory;

namespace {

bool console_sink_made = false;

// One sink (and with it one formatter) for every console logger: there is one logger per
// connection, and a sink of its own would cost each of them more than the connection's transport
// state.
const std::shared_ptr<ConsoleSink>& console_sink() {
    static const auto sink = [] {
        console_sink_made = true;
        return std::make_shared<ConsoleSink>(::isatty(STDOUT_FILENO) == 1);
    }();
    return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
    if (logger_factory) {
        auto factory = logger_factory;
        return factory(name);
    }
    auto logger = std::make_shared<spdlog::logger>(name, console_sink());
    logger->set_level(spdlog::level::info);
    return logger;
}

void flush_logs() {
    if (console_sink_made) {
        console_sink()->flush();
    }
}

}  // namespace server
