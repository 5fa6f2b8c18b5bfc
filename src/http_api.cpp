// The admin API router: one path to one JSON answer about this process's live state.

#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http_server.hpp"
#include "json_render.hpp"
#include "serialization/string_utils.hpp"
#include "server_manager.hpp"

namespace server {

namespace {

const char* const stats_format_text =
    "Invalid stats request format. Expected: /stats/{metric}/{type}/{duration_ms}";

// The path cut at '/' first and each segment decoded after, so an encoded '/' stays inside its
// segment; the empty segment before a leading '/' is dropped.
std::vector<std::string> path_segments(std::string_view path) {
    auto parts = tavix::ser::split_string(path, '/');
    std::vector<std::string> segments;
    segments.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i == 0 && parts[i].empty()) {
            continue;
        }
        segments.push_back(percent_decode(parts[i]));
    }
    return segments;
}

// Leading digits as an unsigned 32-bit number; anything after them is ignored.
bool parse_duration(std::string_view text, std::uint32_t& out) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && ptr != text.data();
}

nlohmann::json stats_answer(const ServerManager& manager, const std::vector<std::string>& segments) {
    if (segments.size() != 4) {
        throw std::out_of_range(stats_format_text);
    }
    std::uint32_t window_ms = 0;
    if (!parse_duration(segments[3], window_ms)) {
        throw std::invalid_argument("Invalid duration parameter");
    }
    const Metric* metric = nullptr;
    if (segments[1] == "busy_time") {
        metric = &manager.busy_time;
    } else if (segments[1] == "idle_time") {
        metric = &manager.idle_time;
    } else {
        throw std::invalid_argument("Unknown metric. Expected: busy_time, idle_time");
    }
    std::uint64_t result = 0;
    if (segments[2] == "min") {
        result = metric->min(window_ms);
    } else if (segments[2] == "avg") {
        result = metric->avg(window_ms);
    } else if (segments[2] == "max") {
        result = metric->max(window_ms);
    } else {
        throw std::out_of_range("Unknown metric type. Available: min, avg, max");
    }
    return result;
}

nlohmann::json connection_object(const HandlerBase& handler) {
    auto out = nlohmann::json::object();
    if (!handler.peer || !handler.peer->rudp_peer) {
        return out;
    }
    const auto& transport = *handler.peer->rudp_peer;
    out["address"] = transport.remote.to_string();
    out["peer_id"] = static_cast<std::int64_t>(static_cast<std::int16_t>(transport.peer_id));
    out["state"] = static_cast<std::int64_t>(transport.state);
    out["stats"] = {
        {"rtt", static_cast<std::int64_t>(transport.rtt)},
        {"rtt_var", static_cast<std::int64_t>(transport.rtt_var)},
        {"bytes_in", static_cast<std::uint64_t>(transport.bytes_in)},
        {"bytes_out", static_cast<std::uint64_t>(transport.bytes_out)},
        {"packet_loss_crc", static_cast<std::int64_t>(static_cast<std::int32_t>(transport.packet_loss_crc))},
        {"packet_loss_challenge",
         static_cast<std::int64_t>(static_cast<std::int32_t>(transport.packet_loss_challenge))},
    };
    return out;
}

}  // namespace

nlohmann::json HttpServer::handle_api(std::string path) {
    ++api_calls;
    const auto segments = path_segments(path);
    const std::size_t n = segments.size();
    if (n >= 1 && segments[0] == "stats") {
        return stats_answer(manager, segments);
    }
    if (n == 1 && segments[0] == "connections") {
        auto out = nlohmann::json::array();
        for (const auto& handler : manager.handlers) {
            out.push_back(connection_object(*handler));
        }
        return out;
    }
    throw std::out_of_range("Endpoint not found");
}

}  // namespace server
