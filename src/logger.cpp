#include "logger.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace server {

std::function<std::shared_ptr<spdlog::logger>(const std::string&)> logger_factory;

std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
    if (logger_factory) {
        auto factory = logger_factory;
        return factory(name);
    }
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_st>(spdlog::color_mode::automatic);
    auto logger = std::make_shared<spdlog::logger>(name, std::move(sink));
    logger->set_level(spdlog::level::info);
    return logger;
}

}  // namespace server
