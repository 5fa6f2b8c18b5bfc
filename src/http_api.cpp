// The admin API router: one path to one JSON answer about this process's live state.

#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "http_server.hpp"
#include "json_render.hpp"
#include "lobby.hpp"
#include "serialization/string_utils.hpp"
#include "server_manager.hpp"

namespace server {

namespace {

// Thrown when a stats path has the wrong number of segments. It travels as a std::out_of_range, so
// a plain request gets a bare 404, and the text itself shows only in the error of a batch step.
const char* const stats_format_text =
    "Invalid stats request format. Expected: /stats/{metric}/{type}/{duration_ms}";

// The path cut at '/' first and each segment decoded after, so an encoded '/' stays inside its
// segment; the empty segment before a leading '/' is dropped.
std::vector<std::string> path_segments(std::string_view path) {
    auto parts = tavix::ser::split_string(path, '/');
    std::vector<std::string> segments;
    segments.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Only the piece at index 0 is dropped. An empty piece further on is kept, because the
        // router tells its endpoints apart by segment count and position.
        if (i == 0 && parts[i].empty()) {
            continue;
        }
        segments.push_back(percent_decode(parts[i]));
    }
    return segments;
}

// Leading digits as an unsigned 32-bit number; anything after them is ignored.
bool parse_duration(std::string_view text, std::uint32_t& out) {
    // "5000ms" gives 5000. "abc" and "-5" fail because an unsigned from_chars accepts no sign, and
    // 4294967296 fails because it does not fit in 32 bits.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && ptr != text.data();
}

// Answers /stats/busy_time/avg/5000 with a bare JSON number: segment 1 picks the metric, segment 2
// the aggregate and segment 3 the window passed to it. The exception type matters to
// handle_request, which turns std::out_of_range into a 404 and std::invalid_argument into a 500
// that carries the message.
nlohmann::json stats_answer(const ServerManager& manager, const std::vector<std::string>& segments) {
    if (segments.size() != 4) {
        throw std::out_of_range(stats_format_text);
    }
    std::uint32_t window_ms = 0;
    if (!parse_duration(segments[3], window_ms)) {
        throw std::invalid_argument("Invalid duration parameter");
    }
    const Metric* metric = nullptr;
    if (segments[1] == "busy_time") {
        metric = &manager.busy_time;
    } else if (segments[1] == "idle_time") {
        metric = &manager.idle_time;
    } else {
        throw std::invalid_argument("Unknown metric. Expected: busy_time, idle_time");
    }
    std::uint64_t result = 0;
    if (segments[2] == "min") {
        result = metric->min(window_ms);
    } else if (segments[2] == "avg") {
        result = metric->avg(window_ms);
    } else if (segments[2] == "max") {
        result = metric->max(window_ms);
    } else {
        throw std::out_of_range("Unknown metric type. Available: min, avg, max");
    }
    return result;
}

// Describes one handler for the /connections listing. A handler without a peer or transport still
// yields an empty object, so the listing has exactly one entry per handler. The "auth" part
// appears only once the peer has its persistent data.
nlohmann::json connection_object(const HandlerBase& handler) {
    auto out = nlohmann::json::object();
    if (!handler.peer || !handler.peer->rudp_peer) {
        return out;
    }
    const auto& transport = *handler.peer->rudp_peer;
    out["address"] = transport.remote.to_string();
    // Narrowed to 16 bits before widening, so the id is reported as signed, the same form that
    // signed_peer_id gives in the other answers.
    out["peer_id"] = static_cast<std::int64_t>(static_cast<std::int16_t>(transport.peer_id));
    out["state"] = static_cast<std::int64_t>(transport.state);
    out["stats"] = {
        {"rtt", static_cast<std::int64_t>(transport.rtt)},
        {"rtt_var", static_cast<std::int64_t>(transport.rtt_var)},
        {"bytes_in", static_cast<std::uint64_t>(transport.bytes_in)},
        {"bytes_out", static_cast<std::uint64_t>(transport.bytes_out)},
        {"packet_loss_crc", static_cast<std::int64_t>(static_cast<std::int32_t>(transport.packet_loss_crc))},
        {"packet_loss_challenge",
         static_cast<std::int64_t>(static_cast<std::int32_t>(transport.packet_loss_challenge))},
    };
    if (const auto* persistent = handler.peer->persistent.get()) {
        // The app may still be unset here; its two fields then become empty strings, so the shape
        // of "auth" stays the same.
        out["auth"] = {
            {"user_id", persistent->user_id},
            {"app_id", persistent->app ? std::string(persistent->app->id) : std::string()},
            {"app_ver", persistent->app ? std::string(persistent->app->version) : std::string()},
        };
    }
    return out;
}

// The id as a signed 16-bit number: 65535 comes out as -1, and 5 stays 5.
std::int64_t signed_peer_id(const tavix::rudp::RudpPeer& transport) {
    return static_cast<std::int16_t>(transport.peer_id);
}

// The count is the size of the map, which holds lobbies weakly. Entries whose lobby has expired
// are counted too, so it can exceed the length of the app's lobby listing, which skips them.
nlohmann::json app_object(const App& app) {
    return {{"id", app.id},
            {"version", app.version},
            {"lobbies_count", static_cast<std::uint64_t>(app.lobbies.size())}};
}

// Lists the connections of one app by scanning the handlers of the whole manager, so the cost
// grows with all connections and not just with those of this app.
nlohmann::json app_connections(const ServerManager& manager, std::string_view app_id) {
    auto out = nlohmann::json::array();
    for (const auto& handler : manager.handlers) {
        const auto& peer = handler->peer;
        // The order of the tests matters: each pointer is checked before the next one is reached
        // through it. A connection not yet tied to an app is left out, whereas /connections would
        // still show it.
        if (!peer || !peer->rudp_peer || !peer->persistent || !peer->persistent->app ||
            peer->persistent->app->id != app_id) {
            continue;
        }
        const auto& transport = *peer->rudp_peer;
        // A shorter form than connection_object gives: "packet_loss" here is the challenge counter
        // alone, and the CRC counter is not reported.
        out.push_back({
            {"peer_id", signed_peer_id(transport)},
            {"address", transport.remote.to_string()},
            {"user_id", peer->persistent->user_id},
            {"stats",
             {{"rtt", static_cast<std::int64_t>(transport.rtt)},
              {"bytes_out", static_cast<std::uint64_t>(transport.bytes_out)},
              {"packet_loss",
               static_cast<std::int64_t>(static_cast<std::int32_t>(transport.packet_loss_challenge))}}},
        });
    }
    return out;
}

// The name carries the type as one trailing character, which find_lobby_by_segment takes off
// again. A lobby "main" of type 2 is shown as "main2", and that text can be used directly as the
// lobby segment of a path.
nlohmann::json lobby_object(const Lobby& lobby) {
    return {
        {"name", lobby.name + static_cast<char>('0' + lobby.type)},
        {"type", static_cast<std::uint64_t>(lobby.type)},
        {"games_count", static_cast<std::uint64_t>(lobby.games.size())},
        {"peer_count", static_cast<std::uint64_t>(lobby.peer_count())},
    };
}

// Filled in place: a listing builds one of these per room, and brace lists copy every value.
nlohmann::json room_summary(const Game& game) {
    // Created as an object explicitly: a default json value is null, and get_ref to object_t
    // throws on any other type.
    nlohmann::json out(nlohmann::json::value_t::object);
    auto& fields = out.get_ref<nlohmann::json::object_t&>();
    fields.emplace("id", game.id);
    fields.emplace("player_count", static_cast<std::uint64_t>(game.peers.size()));
    fields.emplace("max_players", static_cast<std::uint64_t>(game.max_players));
    fields.emplace("is_open", game.is_open_now());
    fields.emplace("is_visible", game.is_visible);
    fields.emplace("lobby_props", hashtable_to_json(game.lobby_properties()));
    return out;
}

// The full answer for one room, where room_summary gives the short form used in listings. It
// serializes the room's properties through game_properties, while the summary uses
// lobby_properties.
nlohmann::json room_detail(const Game& game) {
    // Measured first, with fixed limits: the answer stays bounded whatever the App allows.
    const auto footprint =
        game.measure_footprint({HttpServer::footprint_bytes_limit, HttpServer::footprint_complexity_limit});
    // Starts as an array so that a room expecting nobody shows [] and not null.
    auto expected = nlohmann::json::array();
    for (const auto& user : game.expected_users) {
        expected.push_back(user);
    }
    return {
        {"id", game.id},
        {"master_client_id", static_cast<std::int64_t>(game.master_client_id)},
        {"player_ttl", static_cast<std::int64_t>(game.player_ttl)},
        {"empty_room_ttl", static_cast<std::int64_t>(game.empty_room_ttl)},
        {"flags", static_cast<std::uint64_t>(game.flags)},
        {"expected_users", std::move(expected)},
        {"full_props", hashtable_to_json(game.game_properties(false))},
        {"footprint",
         {{"bytes", footprint.bytes},
          {"complexity", footprint.complexity},
          {"measurement_limit_exceeded", footprint.measurement_limit_exceeded}}},
    };
}

// The connection's user id; failing that, an exposed user id among the actor's properties, under
// the one-byte key the room uses and then under the 32-bit key.
std::string actor_user_id(const GamePeer& actor) {
    // The actor holds its peer weakly, so the lock fails once the connection is gone. The lookup
    // then falls through to the properties, as it also does when the connected peer has an empty
    // user id.
    if (const auto peer = actor.peer.lock(); peer && peer->persistent && !peer->persistent->user_id.empty()) {
        return peer->persistent->user_id;
    }
    // The two keys have the same number but different value types. A value found under the first
    // key that is not a string does not end the search; the second key is still tried.
    for (const auto& key : {tavix::ser::Value(static_cast<unsigned char>(253)), tavix::ser::Value(253)}) {
        const auto it = actor.props.find(key);
        if (it != actor.props.end()) {
            if (const auto* text = it->second.get_if<std::string>()) {
                return *text;
            }
        }
    }
    // An empty string means that no source had an id, so the actors listing keeps its "user_id"
    // field for such an actor.
    return {};
}

// The answer for a single actor. Properties and interest groups are there with or without a
// connection, and "connection_info" is added only while the peer is alive and has both its
// persistent data and its transport. A reader should test for that key.
nlohmann::json actor_detail(const GamePeer& actor) {
    nlohmann::json out = {
        {"actor_id", static_cast<std::int64_t>(actor.actor_id)},
        {"props", hashtable_to_json(actor.props)},
        {"interest_groups", interest_groups_text(actor.interest_groups)},
    };
    if (const auto peer = actor.peer.lock(); peer && peer->persistent && peer->rudp_peer) {
        out["connection_info"] = {
            {"peer_id", signed_peer_id(*peer->rudp_peer)},
            {"rtt", static_cast<std::int64_t>(peer->rudp_peer->rtt)},
            {"user_id", peer->persistent->user_id},
        };
    }
    return out;
}

// An optional '-' and digits; what follows is ignored, and a text that does not start so reads 0.
std::int32_t parse_actor_number(std::string_view text) {
    // The zero matters: from_chars leaves its output untouched when it fails. "12abc" gives 12 and
    // "-1" gives -1, while "abc" and a number too large for 32 bits both give 0.
    std::int32_t number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
}

}  // namespace

// A linear search over the apps of this manager, giving null if none has the id. The shared
// pointer it returns keeps the app alive while the caller builds its answer.
std::shared_ptr<App> HttpServer::find_app(std::string_view app_id) {
    for (auto& app : App::get_all(manager)) {
        if (app->id == app_id) {
            return app;
        }
    }
    return nullptr;
}

// Looks a lobby up by name and type together, since the same name may exist under several types.
// An unknown key and an expired entry both give null, and the caller answers them alike.
Lobby* HttpServer::find_lobby(App& app, std::string_view name, std::uint8_t type) {
    const auto it = app.lobbies.find(std::make_pair(name, type));
    if (it == app.lobbies.end()) {
        return nullptr;
    }
    // The App's map holds the lobby weakly; a live one is held by its rooms or its clients for
    // the rest of the call.
    const auto lobby = it->second.lock();
    return lobby.get();
}

// Undoes the naming of lobby_object: the last character is the type and everything before it the
// name, so "main2" means "main" of type 2 and "0" means the empty name of type 0.
Lobby* HttpServer::find_lobby_by_segment(App& app, std::string_view segment) {
    // back() on an empty view is undefined, so this test has to come first.
    if (segment.empty()) {
        return nullptr;
    }
    // The character is not limited to digits. The subtraction wraps into 8 bits, matching how
    // lobby_object forms the character: ':' gives 10, and '/' gives 255.
    const auto type = static_cast<std::uint8_t>(static_cast<unsigned char>(segment.back()) - '0');
    return find_lobby(app, segment.substr(0, segment.size() - 1), type);
}

// Routes by the number of segments and their fixed words, returning at the first match. Both plain
// requests and the steps of a batch come through here, so api_calls counts each expanded path of a
// batch, including paths that end in an error. Whatever matches nothing reaches the throw at the
// end.
nlohmann::json HttpServer::handle_api(std::string path) {
    ++api_calls;
    auto segments = path_segments(path);
    // A room under its lobby is the room of the App: the lobby segment is not looked at.
    if (segments.size() >= 6 && segments[0] == "apps" && segments[2] == "lobbies" && segments[4] == "games") {
        // "/apps/a/lobbies/main0/games/r1/actors" becomes "/apps/a/games/r1/actors". Six segments
        // are required, so "/apps/a/lobbies/main0/games" with its five keeps its lobby and lists
        // that lobby's rooms.
        segments.erase(segments.begin() + 2, segments.begin() + 4);
    }
    const std::size_t n = segments.size();
    // Any path that starts with "stats" ends here, whatever its length; stats_answer rejects the
    // wrong sizes.
    if (n >= 1 && segments[0] == "stats") {
        return stats_answer(manager, segments);
    }
    if (n == 1 && segments[0] == "connections") {
        auto out = nlohmann::json::array();
        for (const auto& handler : manager.handlers) {
            out.push_back(connection_object(*handler));
        }
        return out;
    }
    if (n == 1 && segments[0] == "apps") {
        auto out = nlohmann::json::array();
        for (const auto& app : App::get_all(manager)) {
            out.push_back(app_object(*app));
        }
        return out;
    }
    if (n >= 2 && segments[0] == "apps") {
        // Held for the rest of the call, since the room and lobby lookups below work on maps
        // inside the app.
        const auto app = find_app(segments[1]);
        if (!app) {
            throw std::out_of_range("App not found");
        }
        if (n == 3 && segments[2] == "connections") {
            return app_connections(manager, app->id);
        }
        if (n == 2) {
            return app_object(*app);
        }
        if (n >= 4 && segments[2] == "games") {
            const auto entry = app->games.find(std::string_view(segments[3]));
            if (entry == app->games.end()) {
                throw std::out_of_range("Game ID not found");
            }
            // The map holds rooms weakly, so an entry can outlive its room. The lock keeps the
            // room alive while it is serialized, and an expired one gets its own message.
            const auto game = entry->second.lock();
            if (!game) {
                throw std::out_of_range("Game expired");
            }
            if (n == 4) {
                return room_detail(*game);
            }
            if (n == 5 && segments[4] == "actors") {
                auto out = nlohmann::json::array();
                for (const auto& actor : game->peers) {
                    out.push_back({{"actor_id", static_cast<std::int64_t>(actor.actor_id)},
                                   {"user_id", actor_user_id(actor)}});
                }
                return out;
            }
            if (n == 6 && segments[4] == "actors") {
                const auto* actor = game->find_actor(parse_actor_number(segments[5]));
                if (!actor) {
                    throw std::out_of_range("Actor ID not found");
                }
                return actor_detail(*actor);
            }
        }
        if (n == 3 && segments[2] == "lobbies") {
            auto out = nlohmann::json::array();
            for (const auto& [key, weak] : app->lobbies) {
                // Expired lobbies are skipped here, not reported as errors.
                if (const auto lobby = weak.lock()) {
                    out.push_back(lobby_object(*lobby));
                }
            }
            return out;
        }
        if (n >= 4 && segments[2] == "lobbies") {
            // The lobby is resolved before the rest of the path is looked at, so a bad lobby name
            // is reported even when the endpoint after it does not exist.
            auto* lobby = find_lobby_by_segment(*app, segments[3]);
            if (!lobby) {
                throw std::out_of_range("Lobby name invalid");
            }
            if (n == 5 && segments[4] == "games") {
                auto out = nlohmann::json::array();
                // Reserved for every entry; rooms that have expired are then skipped, so the
                // answer may be shorter.
                out.get_ref<nlohmann::json::array_t&>().reserve(lobby->games.size());
                for (const auto& weak : lobby->games) {
                    if (const auto game = weak.lock()) {
                        out.push_back(room_summary(*game));
                    }
                }
                return out;
            }
        }
    }
    // Also reached by paths under a known app, room or lobby that have no matching ending, such as
    // a lobby path without "games".
    throw std::out_of_range("Endpoint not found");
}

}  // namespace server
