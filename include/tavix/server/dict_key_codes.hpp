#pragma once

// The one-byte keys under which clients send operation parameters. The codes are part of the
// client protocol and must never change. Each key carries its own name, which the parameter
// errors quote: the name is the key's last component (GameId for GameAndActor::GameId).

#include <cstddef>

#include "tavix/server/string_literal.hpp"

namespace tavix {

template <std::size_t N>
struct DictKey {
    constexpr DictKey(unsigned char key_code, const char (&key_name)[N]) noexcept
        : code(key_code), name(key_name) {}

    // A key is used wherever a byte key is: parameter tables, switches, template arguments.
    constexpr operator unsigned char() const noexcept { return code; }

    unsigned char code;
    StringLiteral<N> name;
};

// Spelling the name once keeps it equal to the constant's own.
#define TAVIX_DICT_KEY(key_name, key_code) \
    inline constexpr DictKey key_name {    \
        key_code, #key_name                \
    }

namespace DictKeyCodes {

namespace AuthAndLobby {
TAVIX_DICT_KEY(FindFriendsResponseOnlineList, 1);
TAVIX_DICT_KEY(FindFriendsResponseRoomIdList, 2);
TAVIX_DICT_KEY(LobbyStats, 211);
TAVIX_DICT_KEY(LobbyType, 212);
TAVIX_DICT_KEY(LobbyName, 213);
TAVIX_DICT_KEY(CreateIfNotExists, 215);
TAVIX_DICT_KEY(ClientAuthenticationParameters, 216);
TAVIX_DICT_KEY(ClientAuthenticationType, 217);
}  // namespace AuthAndLobby

namespace GameAndActor {
TAVIX_DICT_KEY(ActorList, 252);
TAVIX_DICT_KEY(ActorNo, 254);
TAVIX_DICT_KEY(GameId, 255);
}  // namespace GameAndActor

namespace GameSettings {
TAVIX_DICT_KEY(GameFlags, 191);
TAVIX_DICT_KEY(CheckUserOnJoin, 232);
TAVIX_DICT_KEY(PlayerTTL, 235);
TAVIX_DICT_KEY(EmptyRoomTTL, 236);
}  // namespace GameSettings

namespace LoadBalancing {
TAVIX_DICT_KEY(AppVersion, 220);
TAVIX_DICT_KEY(Token, 221);
TAVIX_DICT_KEY(Position, 223);
TAVIX_DICT_KEY(ApplicationId, 224);
TAVIX_DICT_KEY(UserId, 225);
}  // namespace LoadBalancing

namespace Properties {
TAVIX_DICT_KEY(ExpectedValues, 231);
TAVIX_DICT_KEY(GameProperties, 248);
TAVIX_DICT_KEY(ActorProperties, 249);
TAVIX_DICT_KEY(Properties, 251);
}  // namespace Properties

namespace RoutingAndEvents {
TAVIX_DICT_KEY(SuppressRoomEvents, 237);
TAVIX_DICT_KEY(Add, 238);
TAVIX_DICT_KEY(Remove, 239);
TAVIX_DICT_KEY(InterestGroup, 240);
TAVIX_DICT_KEY(Code, 244);
TAVIX_DICT_KEY(Data, 245);
TAVIX_DICT_KEY(ReceiverGroup, 246);
TAVIX_DICT_KEY(Cache, 247);
TAVIX_DICT_KEY(Broadcast, 250);
}  // namespace RoutingAndEvents

namespace RpcAndPlugins {
TAVIX_DICT_KEY(Plugins, 204);
}  // namespace RpcAndPlugins

}  // namespace DictKeyCodes

#undef TAVIX_DICT_KEY

}  // namespace tavix
