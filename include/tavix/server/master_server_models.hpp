#pragma once

// Parameters of the master server's operations, in declaration order: when several are wrong,
// the first one listed is the one reported. Models that declare the same parameter with the same
// policy share its default object.

#include <memory>
#include <string>
#include <vector>

#include "tavix/server/data_model.hpp"

namespace server::models {

namespace keys = tavix::DictKeyCodes;

namespace master_parameters {
using EmptyDefault = DefaultString<StringLiteral<1>{""}>;
using Data = Parameter<std::string, keys::RoutingAndEvents::Data, false, EmptyDefault>;
using GameId = Parameter<std::string, keys::GameAndActor::GameId, false, EmptyDefault>;
// A byte with a boolean default: a bool Value is a type mismatch.
using CreateIfNotExists =
    Parameter<unsigned char, keys::AuthAndLobby::CreateIfNotExists, false, DefaultConst<false>>;
}  // namespace master_parameters

// Authenticate (230, 231) on the master server, before the authentication itself.
using LobbyStatsModel = ModelView<Parameter<bool, keys::AuthAndLobby::LobbyStats, true>>;

// GetLobbyStats (221): the lobby type is any byte here, not the range-checked enumeration.
using LobbyFilterModel = ModelView<Parameter<std::string, keys::AuthAndLobby::LobbyName, true>,
                                   Parameter<unsigned char, keys::AuthAndLobby::LobbyType, true>>;

// GetGameList (217): Data is the SQL filter.
using GameListModel = ModelView<master_parameters::Data>;

// CreateGame (227) on the master server.
using CreateGameModel = ModelView<master_parameters::GameId>;

// JoinGame (226) on the master server.
using JoinGameModel = ModelView<master_parameters::GameId, master_parameters::CreateIfNotExists>;

// JoinRandomGame (225).
using JoinRandomGameModel = ModelView<
    master_parameters::Data,
    Parameter<tavix::MatchmakingType::Enum, keys::LoadBalancing::Position, false, DefaultInit>,
    Parameter<std::shared_ptr<tavix::ser::Hashtable>, keys::Properties::GameProperties, false, DefaultInit>,
    master_parameters::CreateIfNotExists, master_parameters::GameId>;

// FindFriends (222). Key 2 is a set of option bits; only its wire type is checked here.
using FindFriendsModel =
    ModelView<Parameter<std::vector<std::string>, keys::AuthAndLobby::FindFriendsResponseOnlineList>,
              Parameter<int, keys::AuthAndLobby::FindFriendsResponseRoomIdList, false,
                        DefaultConst<tavix::FindFriendsOptions::Default>>>;

// The lobby a request names (JoinLobby, GetGameList, JoinRandomGame, JoinGame, CreateGame).
using LobbyModel = ModelView<
    Parameter<std::string, keys::AuthAndLobby::LobbyName, false, DefaultString<StringLiteral<1>{""}>>,
    Parameter<tavix::LobbyType::Enum, keys::AuthAndLobby::LobbyType, false,
              DefaultConst<tavix::LobbyType::Default>>>;

}  // namespace server::models
