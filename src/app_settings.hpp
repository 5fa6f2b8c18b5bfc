#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace server {

// The settings of one application, as its App holds them.
struct AppSettings {
    // A footprint limit that nothing has set yet; the server configuration fills it in.
    static constexpr std::uint32_t unset_limit = 0xFFFFFFFFu;

    std::string appid;
    std::int32_t auth_mode = 0;                  // 0 Weak, 1 Anonymous, 2 Strict
    std::int32_t custom_anonymous_uid_mode = 0;  // 0 Allow, 1 AllowWithPrefix, 2 ForceRandom
    std::string anonymous_uid_prefix;
    // 0 = no limit (max_peers, max_game_count) or the server's MaxGamePeers (max_peers_per_game).
    std::uint32_t max_peers = 0;
    std::uint32_t max_peers_per_game = 0;
    std::uint32_t max_game_count = 0;
    bool allow_find_friends = true;
    bool allow_change_master = true;
    std::uint32_t max_room_footprint_bytes = unset_limit;
    std::uint32_t max_room_footprint_complexity = unset_limit;
    // 0 = derived from the configuration; 1 close the room; 2 close, hide and empty it.
    std::int32_t max_room_footprint_exceed_action = 0;
};

// How one application may authenticate with one provider type. `secret` and `auth_url` are kept
// for the provider's own use and must never reach a log line or an error text.
struct AuthProviderSettings {
    std::string appid;
    std::uint8_t auth_type = 0;
    bool is_allowed = true;
    std::optional<std::string> secret;
    std::optional<std::string> auth_url;
};

}  // namespace server
