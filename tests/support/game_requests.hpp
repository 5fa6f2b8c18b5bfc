#pragma once

// What a game client sends: operation codes and parameter tables written from the client
// protocol's key list, never from the server's own constants, so a server that reads the wrong
// key fails here instead of agreeing with itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serialization/value.hpp"

namespace support::game {

// Operation codes of the game server.
namespace op {
inline constexpr std::uint8_t authenticate = 230;
inline constexpr std::uint8_t authenticate_once = 231;
inline constexpr std::uint8_t join_game = 226;
inline constexpr std::uint8_t create_game = 227;
inline constexpr std::uint8_t change_groups = 248;
inline constexpr std::uint8_t set_properties = 252;
inline constexpr std::uint8_t raise_event = 253;
inline constexpr std::uint8_t leave_game = 254;
}  // namespace op

// Event codes the room sends by itself.
namespace ev {
inline constexpr std::uint8_t join = 255;
inline constexpr std::uint8_t leave = 254;
inline constexpr std::uint8_t properties_changed = 253;
inline constexpr std::uint8_t footprint_closed = 251;
}  // namespace ev

// Parameter keys of requests, answers and events.
namespace key {
inline constexpr std::uint8_t game_flags = 191;
inline constexpr std::uint8_t master_client_id = 203;
inline constexpr std::uint8_t plugins = 204;
inline constexpr std::uint8_t create_if_not_exists = 215;
inline constexpr std::uint8_t client_auth_type = 217;
inline constexpr std::uint8_t reason = 218;
inline constexpr std::uint8_t app_version = 220;
inline constexpr std::uint8_t token = 221;
inline constexpr std::uint8_t position = 223;
inline constexpr std::uint8_t application_id = 224;
inline constexpr std::uint8_t user_id = 225;
inline constexpr std::uint8_t expected_values = 231;
inline constexpr std::uint8_t check_user_on_join = 232;
inline constexpr std::uint8_t player_ttl = 235;
inline constexpr std::uint8_t empty_room_ttl = 236;
inline constexpr std::uint8_t suppress_room_events = 237;
inline constexpr std::uint8_t add = 238;
inline constexpr std::uint8_t remove =
    239;  // a byte list for ChangeGroups, a bool (expose user id) for joins
inline constexpr std::uint8_t interest_group = 240;
inline constexpr std::uint8_t code = 244;
inline constexpr std::uint8_t data = 245;
inline constexpr std::uint8_t receiver_group = 246;
inline constexpr std::uint8_t cache = 247;
inline constexpr std::uint8_t game_properties = 248;
inline constexpr std::uint8_t actor_properties = 249;
inline constexpr std::uint8_t broadcast = 250;
inline constexpr std::uint8_t properties = 251;
inline constexpr std::uint8_t actor_list = 252;
inline constexpr std::uint8_t target_actor = 253;
inline constexpr std::uint8_t actor_no = 254;
inline constexpr std::uint8_t game_id = 255;
}  // namespace key

// Room flag bits as a client sets them in GameFlags.
namespace flag {
inline constexpr int check_user_on_join = 0x01;
inline constexpr int remove_events_on_leave = 0x02;
inline constexpr int suppress_room_events = 0x04;
inline constexpr int expose_user_id = 0x08;
inline constexpr int null_removes_property = 0x10;
inline constexpr int echo_property_changes = 0x20;
inline constexpr int omit_join_actor_properties = 0x40;
}  // namespace flag

// Authenticate without a token: application id and version, and a user id when given.
tavix::ser::Dictionary authenticate(const std::string& app_id, const std::string& app_version,
                                    const std::optional<std::string>& user_id = std::nullopt);
// Authenticate with the token a previous server handed out.
tavix::ser::Dictionary authenticate_with_token(const std::string& token);

// JoinGame and CreateGame; unset fields are left out of the table.
struct JoinOptions {
    std::optional<tavix::ser::Hashtable> game_properties{};
    std::optional<tavix::ser::Hashtable> actor_properties{};
    std::optional<int> player_ttl{};
    std::optional<int> empty_room_ttl{};
    std::optional<int> game_flags{};
    std::optional<bool> check_user_on_join{};
    std::optional<bool> suppress_room_events{};
    std::optional<bool> expose_user_id{};
    std::optional<std::uint8_t> create_if_not_exists{};
    std::vector<std::string> plugins{};
};
tavix::ser::Dictionary join(const std::string& game_id, const JoinOptions& options = {});

// RaiseEvent; `data` null means no key 245.
struct RaiseOptions {
    std::optional<std::uint8_t> code{};
    std::optional<std::uint8_t> receivers{};
    std::optional<std::vector<int>> actors{};
    std::optional<std::uint8_t> interest_group{};
    std::optional<std::uint8_t> cache{};
    tavix::ser::Value data{};
};
tavix::ser::Dictionary raise(const RaiseOptions& options = {});

// SetProperties on the room (actor 0) or on an actor.
struct PropertyOptions {
    int actor = 0;
    std::optional<tavix::ser::Hashtable> expected{};
    std::optional<bool> broadcast{};
};
tavix::ser::Dictionary set_properties(const tavix::ser::Hashtable& properties,
                                      const PropertyOptions& options = {});

// ChangeGroups; an absent list is left out, an empty one means every group.
tavix::ser::Dictionary change_groups(const std::optional<std::vector<std::uint8_t>>& add,
                                     const std::optional<std::vector<std::uint8_t>>& remove);

// Value shortcuts.
tavix::ser::Value byte(std::uint8_t value);
tavix::ser::Value shared(const tavix::ser::Hashtable& table);

// The table under `key` of a parameter list (null when it is not a table).
const tavix::ser::Hashtable* table_at(const tavix::ser::Dictionary& parameters, std::uint8_t key);
// The 32-bit integer array under `key`, empty when absent or of another type.
std::vector<int> ints_at(const tavix::ser::Dictionary& parameters, std::uint8_t key);

}  // namespace support::game
