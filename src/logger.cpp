#include "logger.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace server {

std::function<std::shared_ptr<spdlog::logger>(const std::string&)> logger_factory;

std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
    if (logger_factory) {
        auto factory = logger_factory;
        return factory(name);
    }
    // One sink (and with it one formatter) for every logger: there is one logger per connection,
    // and a sink of its own would cost each of them more than the connection's transport state.
    static const auto sink =
        std::make_shared<spdlog::sinks::stdout_color_sink_st>(spdlog::color_mode::automatic);
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(spdlog::level::info);
    return logger;
}

}  // namespace server
