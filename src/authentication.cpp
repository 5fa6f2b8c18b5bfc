/*
 * Decides whether a connection becomes an authenticated client and attaches a persistent record to
 * its peer. A request carrying a token takes up an existing record, while one without builds a new
 * record from an application's settings, its client limit and its authentication mode. Either way
 * the record stays local until every check has passed, so a refusal leaves the peer's current
 * record as it was. Refusals are returned as responses holding the request's opcode, a code and a
 * text.
 */
#include "authentication.hpp"

#include <memory>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "app.hpp"
#include "peer.hpp"
#include "platform.hpp"
#include "server_manager.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace server {

namespace {

namespace keys = tavix::DictKeyCodes;
using tavix::ser::OperationResponseMessage;

// Goes to the log only; the look-up uses the text below, so clients of one application id that
// send no version share one App.
constexpr std::string_view missing_version_text = "(null)";
// The version an application is looked up under when the client names none.
const std::string missing_version = "(poor attempt at emulating null app version)";

OperationResponseMessage refusal(std::uint8_t opcode, std::int16_t code, std::string text) {
    OperationResponseMessage response;
    response.opcode = opcode;
    response.return_code = code;
    response.debug_message = std::move(text);
    return response;
}

// Why the authentication mode refuses the request, or nothing when it passes. No custom type is
// verified: in Weak mode it passes as if anonymous, in the other modes it is refused.
std::optional<OperationResponseMessage> check_mode(ServerManager& manager, const App& app,
                                                   std::uint8_t opcode, std::uint8_t type,
                                                   const std::string* user_id) {
    // Mode 0 passes every type and mode 1 only type 0. With mode 1, type 0 returns nothing, while
    // type 5 falls through to the custom checks below.
    const auto& settings = app.settings;
    if (settings.auth_mode == 0 || (settings.auth_mode == 1 && type == 0)) {
        return std::nullopt;
    }
    if (type == 0) {
        return refusal(opcode, auth_code::not_allowed, "Anonymous authentication is not allowed");
    }
    if (user_id == nullptr || user_id->empty()) {
        return refusal(opcode, auth_code::invalid_app, "User ID is required for custom authentication");
    }
    // Both outcomes refuse with the same code; the provider's row only selects the text. Without a
    // settings database the last refusal applies.
    if (manager.settings) {
        const auto provider = manager.settings->get_auth_provider(settings.appid, type);
        if (provider && provider->is_allowed) {
            return refusal(opcode, auth_code::not_allowed, "Authentication plugins are disabled");
        }
    }
    return refusal(opcode, auth_code::not_allowed, "Authentication provider is not allowed");
}

// Mode 2 ignores the requested id. With prefix "guest-" and request "bob", mode 0 gives "bob",
// mode 1 "guest-bob" and mode 2 "guest-" plus 32 random digits. A null or empty request gets a
// generated id in every mode.
std::string make_user_id(const AppSettings& settings, const std::string* requested) {
    if (settings.custom_anonymous_uid_mode == 2) {
        return settings.anonymous_uid_prefix + generate_user_id();
    }
    std::string user_id = requested != nullptr && !requested->empty() ? *requested : generate_user_id();
    return settings.custom_anonymous_uid_mode == 1 ? settings.anonymous_uid_prefix + user_id : user_id;
}

}  // namespace

std::string generate_user_id() {
    // Seeded once, on the first call, and advanced by every later one. No lock guards this shared
    // state, so calls must not overlap.
    static std::mt19937 generator(random_seed());
    static constexpr std::string_view digits = "0123456789ABCDEF";
    // The distribution includes both ends, so the upper bound is 15 for 16 digits; 16 would index
    // past the text.
    std::uniform_int_distribution<std::size_t> pick(0, digits.size() - 1);
    std::string id(32, '0');
    for (auto& c : id) {
        c = digits[pick(generator)];
    }
    return id;
}

OperationResponseMessage authenticate(ServerManager& manager, Peer& peer,
                                      const tavix::ser::OperationRequestMessage& request,
                                      const tavix::rudp::RudpCommandHeader& /*header*/, bool issue_token) {
    const std::uint8_t opcode = request.opcode;
    // Counts every connection not yet removed, this one included, before any parameter is read.
    if (manager.max_connections != 0 && manager.handlers.size() > manager.max_connections) {
        return refusal(opcode, auth_code::max_ccu,
                       fmt::format("Max CCU of {} reached", manager.max_connections));
    }

    std::unique_ptr<PeerPersistent> record;
    if (request.parameters.contains(keys::LoadBalancing::Token)) {
        // A token skips the application, its limit and its mode: the record keeps what it had.
        auto view = models::TokenModel::parse(request);
        if (!view) {
            return std::move(view.error());
        }
        // An empty result means no record came back for the token, and the request ends here
        // without falling back to application look-up.
        record = take_persistent_peer(manager, view->get<keys::LoadBalancing::Token>(), issue_token);
        if (!record) {
            return refusal(opcode, auth_code::no_persistent_data,
                           "Authentication failure: Got no persistent peer data");
        }
    } else {
        auto view = models::AuthenticateModel::parse(request);
        if (!view) {
            return std::move(view.error());
        }
        const std::string& app_id = view->get<keys::LoadBalancing::ApplicationId>();
        const std::string* version = view->get<keys::LoadBalancing::AppVersion>();
        const std::string* user_id = view->get<keys::LoadBalancing::UserId>();
        record = make_persistent_peer();
        peer.logger->info("Client is using app {} (version {})", app_id,
                          version != nullptr ? std::string_view(*version) : missing_version_text);
        record->app = App::get(manager, app_id, version != nullptr ? *version : missing_version);
        if (!record->app) {
            return refusal(opcode, auth_code::invalid_app, "Invalid app id");
        }
        // Refers into the App that the record keeps alive. If a refusal below drops the record and
        // nothing else holds the App, the App goes too and its deleter clears the registry entry.
        const auto& settings = record->app->settings;
        // The new record is not on the peer yet, so it is not counted. With a limit of 100, a
        // count of 99 passes and 100 is refused.
        if (settings.max_peers != 0 && record->app->peer_count() >= settings.max_peers) {
            return refusal(opcode, auth_code::max_ccu,
                           fmt::format("Max CCU of {} reached", settings.max_peers));
        }
        if (auto refused = check_mode(manager, *record->app, opcode,
                                      view->get<keys::AuthAndLobby::ClientAuthenticationType>(), user_id)) {
            return std::move(*refused);
        }
        record->user_id = make_user_id(settings, user_id);
    }

    // The local pointer is empty after this move, so the log line and the token below read through
    // the peer.
    peer.persistent = std::move(record);
    peer.logger->info("Client has authenticated as: {}", peer.persistent->user_id);
    OperationResponseMessage response;
    response.opcode = opcode;
    if (issue_token) {
        response.parameters[keys::LoadBalancing::Token] = tavix::ser::Value(peer.persistent->token);
    }
    return response;
}

}  // namespace server
