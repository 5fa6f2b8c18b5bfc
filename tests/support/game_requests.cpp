/*
 * Builds the parameter tables of client requests and reads hashtables and integer arrays back out
 * of such tables. Optional fields are written when they hold a value, so an unset option and one
 * holding zero or false give different tables. Hashtables go in as copies and small codes as
 * bytes. The two readers answer a missing key or another type with null or an empty vector, so a
 * test can check the result directly.
 */
#include "support/game_requests.hpp"

#include <memory>

namespace support::game {

using tavix::ser::Dictionary;
using tavix::ser::Hashtable;
using tavix::ser::Value;

// The Value is built from an unsigned char, while fields such as actor or player_ttl are built
// from an int, so the value type follows the key.
Value byte(std::uint8_t value) {
    return Value(static_cast<unsigned char>(value));
}

// The table is copied into a new shared_ptr, so entries the caller later adds or replaces do not
// reach a request already built.
Value shared(const Hashtable& table) {
    return Value(std::make_shared<Hashtable>(table));
}

Dictionary authenticate(const std::string& app_id, const std::string& app_version,
                        const std::optional<std::string>& user_id) {
    Dictionary parameters;
    parameters[key::application_id] = Value(app_id);
    parameters[key::app_version] = Value(app_version);
    // An empty user id still writes key 225; nullopt is what leaves it out.
    if (user_id) {
        parameters[key::user_id] = Value(*user_id);
    }
    return parameters;
}

Dictionary authenticate_with_token(const std::string& token) {
    Dictionary parameters;
    parameters[key::token] = Value(token);
    return parameters;
}

Dictionary join(const std::string& game_id, const JoinOptions& options) {
    Dictionary parameters;
    parameters[key::game_id] = Value(game_id);
    if (options.game_properties) {
        parameters[key::game_properties] = shared(*options.game_properties);
    }
    if (options.actor_properties) {
        parameters[key::actor_properties] = shared(*options.actor_properties);
    }
    if (options.player_ttl) {
        parameters[key::player_ttl] = Value(*options.player_ttl);
    }
    if (options.empty_room_ttl) {
        parameters[key::empty_room_ttl] = Value(*options.empty_room_ttl);
    }
    if (options.game_flags) {
        parameters[key::game_flags] = Value(*options.game_flags);
    }
    if (options.check_user_on_join) {
        parameters[key::check_user_on_join] = Value(*options.check_user_on_join);
    }
    if (options.suppress_room_events) {
        parameters[key::suppress_room_events] = Value(*options.suppress_room_events);
    }
    if (options.expose_user_id) {
        parameters[key::remove] = Value(*options.expose_user_id);
    }
    if (options.create_if_not_exists) {
        parameters[key::create_if_not_exists] = byte(*options.create_if_not_exists);
    }
    // There is no optional here, so an explicitly empty plugin list gives the same table as an
    // unset one.
    if (!options.plugins.empty()) {
        parameters[key::plugins] = Value(options.plugins);
    }
    return parameters;
}

Dictionary raise(const RaiseOptions& options) {
    Dictionary parameters;
    if (options.code) {
        parameters[key::code] = byte(*options.code);
    }
    if (options.receivers) {
        parameters[key::receiver_group] = byte(*options.receivers);
    }
    if (options.actors) {
        parameters[key::actor_list] = Value(*options.actors);
    }
    if (options.interest_group) {
        parameters[key::interest_group] = byte(*options.interest_group);
    }
    if (options.cache) {
        parameters[key::cache] = byte(*options.cache);
    }
    if (options.data.index() != tavix::ser::value_index::null) {
        parameters[key::data] = options.data;
    }
    return parameters;
}

Dictionary set_properties(const Hashtable& properties, const PropertyOptions& options) {
    Dictionary parameters;
    parameters[key::properties] = shared(properties);
    // The room is addressed by leaving the key out, not by sending 0: actor 3 adds 254 = 3, actor
    // 0 adds nothing.
    if (options.actor != 0) {
        parameters[key::actor_no] = Value(options.actor);
    }
    if (options.expected) {
        parameters[key::expected_values] = shared(*options.expected);
    }
    if (options.broadcast) {
        parameters[key::broadcast] = Value(*options.broadcast);
    }
    return parameters;
}

Dictionary change_groups(const std::optional<std::vector<std::uint8_t>>& add,
                         const std::optional<std::vector<std::uint8_t>>& remove) {
    Dictionary parameters;
    // A present but empty list still writes its key: an empty add with remove unset gives a table
    // holding just key 238 with zero bytes.
    if (add) {
        parameters[key::add] = Value(std::vector<unsigned char>(add->begin(), add->end()));
    }
    if (remove) {
        parameters[key::remove] = Value(std::vector<unsigned char>(remove->begin(), remove->end()));
    }
    return parameters;
}

// The result is a bare pointer to a table that shared_ptrs keep alive, so it must not be used
// after the last owner is gone.
const Hashtable* table_at(const Dictionary& parameters, std::uint8_t k) {
    const auto& value = parameters.get_or_null(k);
    const auto* held = value.get_if<tavix::ser::value_index::hashtable>();
    // The first test covers a Value of another type, the second a hashtable Value whose shared_ptr
    // is empty.
    return held != nullptr && *held ? held->get() : nullptr;
}

std::vector<int> ints_at(const Dictionary& parameters, std::uint8_t k) {
    const auto& value = parameters.get_or_null(k);
    const auto* held = value.get_if<tavix::ser::value_index::int32_array>();
    return held != nullptr ? *held : std::vector<int>{};
}

}  // namespace support::game
