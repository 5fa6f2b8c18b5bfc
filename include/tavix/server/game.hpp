#pragma once

#include <cstdint>
#include <string_view>

namespace server {

class Game;

// The identity of a lobby, held as views into texts owned elsewhere.
struct LobbyKey {
    std::string_view app_id;
    std::string_view app_version;
    std::string_view lobby_name;
    std::uint8_t lobby_type = 0;
};

// The identity of a room: its lobby's identity, then the room id and the game server holding it.
struct GameKey {
    std::string_view app_id;
    std::string_view app_version;
    std::string_view lobby_name;
    std::uint8_t lobby_type = 0;
    std::string_view game_id;
    std::string_view game_server_address;
};

}  // namespace server
