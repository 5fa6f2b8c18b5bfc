#pragma once

// Parameters of Authenticate (230, 231), in declaration order. A request that carries key 221
// (null included) authenticates with its token and is parsed as TokenModel only; every other
// request is parsed as AuthenticateModel.

#include <string>

#include "tavix/server/data_model.hpp"

namespace server::models {

using TokenModel = ModelView<Parameter<std::string, tavix::DictKeyCodes::LoadBalancing::Token>>;

// ClientAuthenticationParameters is type-checked, so a non-string fails the request, but not used.
using AuthenticateModel =
    ModelView<Parameter<std::string, tavix::DictKeyCodes::LoadBalancing::ApplicationId>,
              Parameter<unsigned char, tavix::DictKeyCodes::AuthAndLobby::ClientAuthenticationType, false,
                        DefaultConst<0>>,
              Parameter<std::string, tavix::DictKeyCodes::AuthAndLobby::ClientAuthenticationParameters, false,
                        DefaultString<StringLiteral<1>{""}>>,
              Parameter<std::string, tavix::DictKeyCodes::LoadBalancing::AppVersion, true>,
              Parameter<std::string, tavix::DictKeyCodes::LoadBalancing::UserId, true>>;

}  // namespace server::models
