#pragma once

// The one-byte enumerations of operation parameters. A parameter declared with one of them accepts
// exactly the listed values; every enumeration is a nested `Enum` (the name the parameter errors
// quote) with an `is_valid` beside it, found by argument-dependent lookup.

#include <string_view>

namespace tavix {

// Who receives a raised event.
namespace ReceiverGroup {
enum Enum : unsigned char { Others = 0, All = 1, MasterClient = 2 };
constexpr bool is_valid(Enum value) noexcept {
    return value <= MasterClient;
}
}  // namespace ReceiverGroup

// What a raised event does to the room's event cache. 1 to 3 and 10 to 13 leave the cache alone
// but are still accepted; 8, 9 and everything above 13 are refused.
namespace CacheOperation {
enum Enum : unsigned char {
    DoNotCache = 0,
    AddToCache = 4,
    AddToCacheGlobal = 5,
    RemoveFromCache = 6,
    RemoveLeftActorsEvents = 7,
};
constexpr bool is_valid(Enum value) noexcept {
    return value < 16 && ((0x3CFFu >> value) & 1u) != 0;
}
}  // namespace CacheOperation

// 2 is the SQL lobby; 0 and 3 are plain lobbies. 1 is refused.
namespace LobbyType {
enum Enum : unsigned char { Default = 0, Sql = 2, Plain = 3 };
constexpr bool is_valid(Enum value) noexcept {
    return value == Default || value == Sql || value == Plain;
}
}  // namespace LobbyType

// How JoinRandomGame picks among the rooms that would take the client.
namespace MatchmakingType {
enum Enum : unsigned char { MostPlayersFirst = 0, FewestPlayersFirst = 1, Random = 2 };
constexpr bool is_valid(Enum value) noexcept {
    return value <= Random;
}
}  // namespace MatchmakingType

// Option bits of a find-friends request; only the default is named.
namespace FindFriendsOptions {
inline constexpr int Default = 0;
}  // namespace FindFriendsOptions

}  // namespace tavix
