#pragma once

// Parameters of the game server's room operations, in declaration order: when several are
// wrong, the first one listed is the one reported.

#include <memory>
#include <string>
#include <vector>

#include "tavix/server/data_model.hpp"

namespace server::models {

namespace keys = tavix::DictKeyCodes;
using Table = std::shared_ptr<tavix::ser::Hashtable>;

// RaiseEvent (253). The event content (key 245) is taken from the request as it is.
using RaiseEventModel =
    ModelView<Parameter<std::vector<int>, keys::GameAndActor::ActorList, true>,
              Parameter<tavix::ReceiverGroup::Enum, keys::RoutingAndEvents::ReceiverGroup, false,
                        DefaultConst<tavix::ReceiverGroup::Others>>,
              Parameter<unsigned char, keys::RoutingAndEvents::InterestGroup, false, DefaultConst<0>>,
              Parameter<tavix::CacheOperation::Enum, keys::RoutingAndEvents::Cache, false,
                        DefaultConst<tavix::CacheOperation::DoNotCache>>,
              Parameter<unsigned char, keys::RoutingAndEvents::Code, false, DefaultConst<200>>>;

// JoinGame (226) and CreateGame (227) on the game server.
using JoinOrCreateGameModel =
    ModelView<Parameter<std::string, keys::GameAndActor::GameId>,
              Parameter<bool, keys::RoutingAndEvents::Broadcast, false, DefaultConst<true>>,
              Parameter<unsigned char, keys::AuthAndLobby::CreateIfNotExists, false, DefaultConst<false>>,
              Parameter<std::vector<std::string>, keys::RpcAndPlugins::Plugins, false, DefaultInit>,
              Parameter<Table, keys::Properties::GameProperties, false, DefaultInit>,
              Parameter<Table, keys::Properties::ActorProperties, false, DefaultInit>,
              Parameter<int, keys::GameSettings::PlayerTTL, true>,
              Parameter<int, keys::GameSettings::EmptyRoomTTL, true>,
              Parameter<int, keys::GameSettings::GameFlags, true>,
              Parameter<bool, keys::GameSettings::CheckUserOnJoin, true>,
              Parameter<bool, keys::RoutingAndEvents::SuppressRoomEvents, true>,
              Parameter<bool, keys::RoutingAndEvents::Remove, true>>;

// SetProperties (252). A table field may hold no table: test it before reading.
using SetPropertiesModel =
    ModelView<Parameter<Table, keys::Properties::Properties>,
              Parameter<Table, keys::Properties::ExpectedValues, false, DefaultInit>,
              Parameter<bool, keys::RoutingAndEvents::Broadcast, false, DefaultConst<true>>,
              Parameter<int, keys::GameAndActor::ActorNo, false, DefaultConst<0>>>;

// ChangeGroups (248).
using ChangeGroupsModel =
    ModelView<Parameter<std::vector<unsigned char>, keys::RoutingAndEvents::Add, true>,
              Parameter<std::vector<unsigned char>, keys::RoutingAndEvents::Remove, true>>;

}  // namespace server::models
