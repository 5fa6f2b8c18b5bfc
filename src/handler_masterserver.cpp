/*
 * Serves clients that are looking for a room: it authenticates the connection, lets it join a
 * lobby, lists rooms and statistics, and sends the client on to a game server.
 * HandleOperationRequest lets only the authenticate operations reach this class until
 * `peer->persistent` exists; the room operations then resolve a lobby, choose or create a room and
 * end in redirect, which updates the record before answering. HandleTick pushes statistics and
 * lobby changes, tracked by the reader cursor while joined and by `pending_updates` after leaving.
 * The statistics cache, the list buffer and the random generators are shared between connections
 * without a lock, so calls using them must not overlap.
 */
#include "handler_masterserver.hpp"

#include <algorithm>
#include <exception>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <sys/random.h>

#include "app.hpp"
#include "authentication.hpp"
#include "clock.hpp"
#include "handler_gameserver.hpp"
#include "lobby.hpp"
#include "server_addresses.hpp"
#include "server_manager.hpp"
#include "tavix/server/game.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace server {

namespace {

using tavix::rudp::RudpDelivery;
using tavix::ser::Dictionary;
using tavix::ser::Hashtable;
using tavix::ser::OperationRequestMessage;
using tavix::ser::OperationResponseMessage;
using tavix::ser::Value;

namespace op {
// Operation codes, matched against `request.opcode` in HandleOperationRequest and repeated in the
// answers.
constexpr std::uint8_t get_game_list = 217;
constexpr std::uint8_t get_lobby_stats = 221;
constexpr std::uint8_t find_friends = 222;
constexpr std::uint8_t join_random_game = 225;
constexpr std::uint8_t join_game = 226;
constexpr std::uint8_t create_game = 227;
constexpr std::uint8_t leave_lobby = 228;
constexpr std::uint8_t join_lobby = 229;
constexpr std::uint8_t authenticate = 230;
constexpr std::uint8_t authenticate_once = 231;
}  // namespace op

namespace ev {
// Event codes are a number space of their own: 230 is the game list here but authenticate among
// the operations.
constexpr std::uint8_t lobby_stats = 224;
constexpr std::uint8_t app_stats = 226;
constexpr std::uint8_t game_list = 230;
}  // namespace ev

// Parameter keys are a third number space: 230 is the address here, and 221 the token although it
// is also an operation code. The statistics tables below use further keys as plain numbers.
constexpr std::uint8_t key_game_list = 222;
constexpr std::uint8_t key_position = 223;
constexpr std::uint8_t key_token = 221;
constexpr std::uint8_t key_address = 230;
constexpr std::uint8_t key_game_id = 255;
constexpr std::uint8_t key_removed = 251;

// Builds an answer without parameters; callers add theirs afterwards. Leaving `text` out gives no
// debug message at all, which differs from an empty one.
OperationResponseMessage answer(std::uint8_t opcode, std::int16_t code = 0,
                                std::optional<std::string> text = std::nullopt) {
    OperationResponseMessage response;
    response.opcode = opcode;
    response.return_code = code;
    response.debug_message = std::move(text);
    return response;
}

// The view points into `lobby.name` unless the name is empty, so the lobby has to outlive the use
// of the label.
std::string_view lobby_label(const Lobby& lobby) {
    return lobby.name.empty() ? std::string_view("(unnamed)") : std::string_view(lobby.name);
}

// Game-list rank: open with free places (or without a limit), open and full, closed. The player
// count includes the players other processes report.
int game_list_rank(const Game& room) {
    // A closed room ranks last whatever its player count, so this test comes before the count.
    if (!room.is_open) {
        return 2;
    }
    // With `max_players` 4, three actors here and one reported elsewhere make 4; 4 < 4 is false,
    // so the room ranks 1. With `max_players` 0 it would rank 0 at any count.
    const auto players = room.actor_count() + room.remote_player_count;
    return room.max_players == 0 || players < room.max_players ? 0 : 1;
}

// The figures of event 226, computed once per slow update: every connection reads the same.
struct AppStatistics {
    // The first four fields record the state the figures were computed for; the three after them
    // are the figures.
    const ServerManager* manager = nullptr;
    std::uint64_t generation = 0;
    std::int64_t stamp = 0;
    std::size_t handler_count = 0;
    std::int32_t rooms = 0;
    std::int32_t game_connections = 0;
    std::int32_t master_connections = 0;
};

// Moves with every master connection made or destroyed: a cache of another manager (perhaps at
// the same address) is never taken for this one's.
std::uint64_t master_generation = 0;

// Returns the shared cached figures, recomputing them when their key no longer matches. The
// reference is to a static that the next recomputation overwrites, so a caller that needs the
// values for longer has to copy them.
const AppStatistics& app_statistics(ServerManager& manager) {
    static AppStatistics cached;
    // All parts of the key must match. If the stamp stays the same but the handler count goes from
    // 40 to 41, the figures are computed again. A stamp of 0 never counts as a hit, so until the
    // manager has a nonzero slow-update time each call recomputes.
    if (cached.manager == &manager && cached.generation == master_generation &&
        cached.stamp == manager.last_slow_update_ns && cached.handler_count == manager.handlers.size() &&
        manager.last_slow_update_ns != 0) {
        return cached;
    }
    // Starts from zeroed counters in a separate object, so the totals never add to those of the
    // previous computation.
    AppStatistics fresh;
    fresh.manager = &manager;
    fresh.generation = master_generation;
    fresh.stamp = manager.last_slow_update_ns;
    fresh.handler_count = manager.handlers.size();
    for (const auto& app : App::get_all(manager)) {
        fresh.rooms += static_cast<std::int32_t>(app->game_count());
    }
    // The concrete handler class decides the counter; a handler of neither class is left out of
    // both connection figures.
    for (const auto& handler : manager.handlers) {
        if (dynamic_cast<const GameServerHandler*>(handler.get()) != nullptr) {
            ++fresh.game_connections;
        } else if (dynamic_cast<const MasterServerHandler*>(handler.get()) != nullptr) {
            ++fresh.master_connections;
        }
    }
    cached = fresh;
    return cached;
}

// The list entry that tells a client a room is gone: a table holding only the removed key set to
// true, in place of the room's properties. The cast makes the key a byte-sized value rather than
// an int.
Value removal_entry() {
    auto table = std::make_shared<Hashtable>();
    table->emplace(Value(static_cast<unsigned char>(key_removed)), Value(true));
    return Value(std::move(table));
}

// The room a friend is in: the one a game-server connection is bound to, else the one its record
// names, looked up by id in its App. Nothing is made while looking.
std::shared_ptr<Game> friend_room(const HandlerBase& handler) {
    // A game-server connection not yet bound to a room falls through to the record below.
    if (const auto* game_handler = dynamic_cast<const GameServerHandler*>(&handler);
        game_handler != nullptr && game_handler->room) {
        return game_handler->room;
    }
    // The record is dereferenced without a test, so callers may pass only handlers that have a
    // peer with a record; find_friends does, as it keeps no others.
    const auto& record = *handler.peer->persistent;
    if (!record.app || record.game_key.game_id.empty()) {
        return nullptr;
    }
    const auto& rooms = record.app->games;
    const auto it = rooms.find(record.game_key.game_id);
    // The map holds weak references, so an entry whose room is gone gives null, just like a
    // missing entry.
    return it == rooms.end() ? nullptr : it->second.lock();
}

}  // namespace

// When set, supplies the number for the suffix in random_game_suffix instead of the generator,
// which makes the ids predictable.
std::function<unsigned()> suffix_draw_hook;

// One generator for all suffixes, seeded once on first use. If getrandom fails or returns fewer
// bytes than asked for, std::random_device supplies the seed.
std::mt19937& suffix_generator() {
    static std::mt19937 generator = [] {
        std::uint32_t seed = 0;
        if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
            seed = std::random_device{}();
        }
        return std::mt19937(seed);
    }();
    return generator;
}

// Appends '#' and four decimal digits to the name. There are only 10000 endings per name, so a
// result may already be taken; generated_room_id does the checking.
std::string random_game_suffix(std::string_view name) {
    std::string id(name);
    id += '#';
    if (suffix_draw_hook) {
        // The remainder keeps the number to four digits, and each digit is cut out separately so
        // that leading zeros stay: 407 becomes "0407", and the name "ann" gives "ann#0407".
        const auto forced = suffix_draw_hook() % 10000;
        char digits[5] = {static_cast<char>('0' + forced / 1000), static_cast<char>('0' + forced / 100 % 10),
                          static_cast<char>('0' + forced / 10 % 10), static_cast<char>('0' + forced % 10), 0};
        id += digits;
        return id;
    }
    std::uniform_int_distribution<int> digit(0, 9);
    for (int i = 0; i < 4; ++i) {
        id += static_cast<char>('0' + digit(suffix_generator()));
    }
    return id;
}

// The seed counts only on the very first call, when the static is constructed; later calls ignore
// their argument and continue the same sequence.
std::mt19937& matchmaking_generator(std::uint32_t seed_if_new) {
    static std::mt19937 generator(seed_if_new);
    return generator;
}

// `last_push` starts at the current time, so the first push comes a full interval after the
// connection is made, not on its first tick.
MasterServerHandler::MasterServerHandler(ServerManager& server_manager, std::shared_ptr<Peer> peer)
    : HandlerBase(server_manager, std::move(peer)), last_push(steady_now_ns()) {
    ++master_generation;
}

// Takes the connection's reader out of the lobby index before the handler goes. Unlike leave_lobby
// it gathers no queued changes, as there will be no later push to send them.
MasterServerHandler::~MasterServerHandler() {
    ++master_generation;
    pending_updates.clear();
    if (joined_lobby) {
        if (auto* index = LobbyIndex::find(*joined_lobby->lobby)) {
            // The reader is part of `joined_lobby`, so it has to be removed from the index before
            // the reset destroys it.
            index->remove_reader(joined_lobby->reader);
        }
        joined_lobby.reset();
    }
}

// ---- dispatch ----

void MasterServerHandler::HandleOperationRequest(OperationRequestMessage&& request, bool encrypted,
                                                 const tavix::rudp::RudpCommandHeader& header) {
    // This class serves channel 0 only; requests on other channels go to the base class, whether
    // authenticated or not.
    if (header.channel_id != 0) {
        HandlerBase::HandleOperationRequest(std::move(request), encrypted, header);
        return;
    }
    // Until authentication has set the record, only the two authenticate operations are handled
    // here. The handlers in the switch below dereference `peer->persistent` and depend on this
    // gate.
    if (!peer->persistent) {
        if (request.opcode == op::authenticate || request.opcode == op::authenticate_once) {
            authenticate_request(request, encrypted, header);
            return;
        }
        HandlerBase::HandleOperationRequest(std::move(request), encrypted, header);
        return;
    }
    switch (request.opcode) {
        case op::get_game_list:
            get_game_list(request);
            return;
        case op::get_lobby_stats:
            get_lobby_stats(request);
            return;
        case op::find_friends:
            find_friends(request);
            return;
        case op::join_random_game:
            join_random_game_request(request, encrypted);
            return;
        case op::join_game:
            join_game_request(request, encrypted);
            return;
        case op::create_game:
            create_game_request(request, encrypted);
            return;
        case op::leave_lobby:
            leave_lobby_request();
            return;
        case op::join_lobby:
            join_lobby_request(request);
            return;
        // A repeated authenticate request also lands here, since the switch has no case for it
        // once the record exists.
        default:
            HandlerBase::HandleOperationRequest(std::move(request), encrypted, header);
            return;
    }
}

// ---- authentication ----

void MasterServerHandler::authenticate_request(OperationRequestMessage& request, bool encrypted,
                                               const tavix::rudp::RudpCommandHeader& header) {
    const auto stats = models::LobbyStatsModel::parse(request);
    // The lobby-statistics option is parsed before authentication, so a malformed one is refused
    // before any record is made, and the connection stays open.
    if (!stats) {
        SendResponse(stats.error(), encrypted);
        return;
    }
    auto response = authenticate(*server_manager, *peer, request, header, true);
    if (response.return_code == 0) {
        response.parameters[key_position] = Value(0);
    }
    SendResponse(response, encrypted);
    // Whether authentication succeeded is read from the record, not from the return code. The
    // refusal is sent first so that it goes out ahead of the disconnect.
    if (!peer->persistent) {
        peer->disconnect();
        return;
    }
    auto& record = *peer->persistent;
    // A token from the name server may carry a room of an earlier walk: the master starts afresh.
    record.game_key = GameKey{};
    record.key_storage.clear();
    record.game.reset();
    const auto lobby_stats = stats->get<tavix::DictKeyCodes::AuthAndLobby::LobbyStats>();
    // An absent option counts as yes; only an explicit false suppresses the statistics.
    if (!lobby_stats.has_value() || *lobby_stats) {
        send_lobby_stats();
    }
}

// ---- lobbies ----

MasterServerHandler::LobbyResult MasterServerHandler::resolve_lobby(const OperationRequestMessage& request) {
    // Finds the lobby a request means. An empty name means the joined lobby, if there is one, and
    // the type in the request is then ignored; otherwise name and type together are looked up in
    // the connection's App.
    const auto model = models::LobbyModel::parse(request);
    if (!model) {
        return tl::unexpected(model.error());
    }
    const std::string& name = model->get<tavix::DictKeyCodes::AuthAndLobby::LobbyName>();
    const auto type = model->get<tavix::DictKeyCodes::AuthAndLobby::LobbyType>();
    if (name.empty() && joined_lobby) {
        return joined_lobby->lobby;
    }
    return peer->persistent->app->get_lobby({name, static_cast<unsigned char>(type)});
}

// Shared first step of the list and room requests: parses the request's own model, then its lobby.
// An empty result means the refusal has already been sent, so the caller just returns; sending
// another answer would give the request two.
template <class Model>
std::optional<std::pair<Model, std::shared_ptr<Lobby>>> MasterServerHandler::model_and_lobby(
    const OperationRequestMessage& request) {
    auto model = Model::parse(request);
    if (!model) {
        SendResponse(model.error());
        return std::nullopt;
    }
    auto lobby = resolve_lobby(request);
    if (!lobby) {
        SendResponse(lobby.error());
        return std::nullopt;
    }
    return std::pair<Model, std::shared_ptr<Lobby>>(std::move(*model), std::move(*lobby));
}

// Moves the connection to `lobby`, leaving any earlier one first. The parameter is held by value,
// so rejoining the current lobby keeps it alive while leave_lobby drops its own reference.
void MasterServerHandler::join_lobby(std::shared_ptr<Lobby> lobby) {
    leave_lobby();
    // What an earlier lobby still owed is superseded by the full list that follows.
    pending_updates.clear();
    joined_lobby = std::make_unique<JoinedLobby>();
    joined_lobby->lobby = std::move(lobby);
    // Registration comes after `lobby` is stored, because the index is looked up through it, and
    // the reader registered is the one inside `joined_lobby`, which must stay in place until it is
    // removed.
    LobbyIndex::of(*joined_lobby->lobby).add_reader(joined_lobby->reader);
}

// Saves what the reader has not yet been sent, then unregisters it. Calling it without a joined
// lobby does nothing.
void MasterServerHandler::leave_lobby() {
    if (!joined_lobby) {
        return;
    }
    auto& lobby = *joined_lobby->lobby;
    // The index may not exist for this lobby; then there are no changes to save and no reader to
    // remove.
    if (auto* index = LobbyIndex::find(lobby)) {
        // Queued changes still go out at the next push.
        if (lobby.type == tavix::LobbyType::Default) {
            // Runs before remove_reader because it needs the reader's cursor. Removed rooms are
            // kept by id, as there may be no room left to ask; others are kept by reference, so
            // their properties are read at push time.
            for (const auto* change : index->changes_since(joined_lobby->reader.cursor)) {
                if (change->removed) {
                    pending_updates.emplace_back(change->id);
                } else {
                    pending_updates.emplace_back(change->room);
                }
            }
        }
        index->remove_reader(joined_lobby->reader);
    }
    joined_lobby.reset();
}

void MasterServerHandler::join_lobby_request(const OperationRequestMessage& request) {
    auto lobby = resolve_lobby(request);
    if (!lobby) {
        SendResponse(lobby.error());
        return;
    }
    join_lobby(std::move(*lobby));
    peer->logger->info("Joined lobby: {}", lobby_label(*joined_lobby->lobby));
    // The answer goes out before the full list, so the client learns that it has joined before the
    // first list event arrives.
    SendResponse(answer(op::join_lobby));
    send_game_list();
}

void MasterServerHandler::leave_lobby_request() {
    if (!joined_lobby) {
        // Leaving without a joined lobby still answers with code 0; only the text tells the
        // difference.
        SendResponse(answer(op::leave_lobby, 0, "Lobby not joined"));
        return;
    }
    // This copy keeps the lobby alive for the log line, since leave_lobby drops the connection's
    // own reference.
    const auto lobby = joined_lobby->lobby;
    leave_lobby();
    peer->logger->info("Left lobby: {}", lobby_label(*lobby));
    SendResponse(answer(op::leave_lobby));
}

// ---- statistics ----

Dictionary MasterServerHandler::build_lobby_stats(const LobbyFilter& filter) const {
    // The four vectors run in parallel: entry i of each describes the same lobby, so they must
    // always grow together. An empty filter accepts every live lobby, and without a record or App
    // all four stay empty.
    std::vector<int> players;
    std::vector<int> rooms;
    std::vector<unsigned char> types;
    std::vector<std::string> names;
    if (peer->persistent && peer->persistent->app) {
        for (const auto& [key, weak] : peer->persistent->app->lobbies) {
            const auto lobby = weak.lock();
            if (!lobby || (filter && !filter(*lobby))) {
                continue;
            }
            names.push_back(lobby->name);
            types.push_back(lobby->type);
            rooms.push_back(static_cast<int>(lobby->games.size()));
            players.push_back(static_cast<int>(lobby->peer_count()));
        }
    }
    Dictionary table;
    table[229] = Value(std::move(players));
    table[228] = Value(std::move(rooms));
    table[212] = Value(std::move(types));
    table[213] = Value(std::move(names));
    return table;
}

void MasterServerHandler::send_lobby_stats() {
    // Sent unreliably, unlike the game lists: a lost statistics event is not repeated.
    send_event(ev::lobby_stats, build_lobby_stats(), RudpDelivery::unreliable);
}

void MasterServerHandler::send_app_stats() {
    const auto& stats = app_statistics(*server_manager);
    Dictionary parameters;
    parameters[228] = Value(stats.rooms);
    parameters[229] = Value(stats.game_connections);
    parameters[227] = Value(stats.master_connections);
    send_event(ev::app_stats, std::move(parameters), RudpDelivery::unreliable);
}

void MasterServerHandler::get_lobby_stats(const OperationRequestMessage& request) {
    const auto model = models::LobbyFilterModel::parse(request);
    if (!model) {
        SendResponse(model.error());
        return;
    }
    const std::string* name = model->get<tavix::DictKeyCodes::AuthAndLobby::LobbyName>();
    const auto type = model->get<tavix::DictKeyCodes::AuthAndLobby::LobbyType>();
    auto response = answer(op::get_lobby_stats);
    response.parameters = build_lobby_stats([&](const Lobby& lobby) {
        // A condition missing from the request matches everything: with no name and type 2, every
        // lobby of type 2 is reported whatever its name. With both given, both must match.
        return (name == nullptr || lobby.name == *name) && (!type.has_value() || lobby.type == *type);
    });
    SendResponse(response);
}

// ---- game lists ----

std::shared_ptr<Hashtable> MasterServerHandler::build_game_list() const {
    // Lists the visible rooms of the joined lobby, at most `game_list_limit` of them, keyed by
    // room id. Without a joined lobby the table is empty.
    auto table = std::make_shared<Hashtable>();
    if (!joined_lobby) {
        return table;
    }
    struct Ranked {
        int rank;
        const std::string* id;
        std::shared_ptr<Game> room;
    };
    // Reused between calls: one pass fills it, the selection reorders it in place.
    static std::vector<Ranked> scratch;
    scratch.clear();
    for (const auto& weak : joined_lobby->lobby->games) {
        auto room = weak.lock();
        if (room && room->is_visible) {
            // Braced initialisers are evaluated left to right, so rank and id are read before
            // `room` is moved. The id pointer stays valid because the moved reference in the same
            // entry keeps the room alive.
            scratch.push_back(Ranked{game_list_rank(*room), &room->id, std::move(room)});
        }
    }
    // Rank decides first and the id breaks ties: an open room "zeta" comes before a full room
    // "alpha". The tie-break keeps the choice of rooms the same when ranks are equal.
    const auto before = [](const Ranked& a, const Ranked& b) {
        return std::tie(a.rank, *a.id) < std::tie(b.rank, *b.id);
    };
    // Only the selection matters, not the order, as the result goes into a hash table; nth_element
    // moves the best entries to the front without a full sort. The size test also ensures that the
    // nth position is a real element.
    if (scratch.size() > game_list_limit) {
        std::nth_element(scratch.begin(), scratch.begin() + game_list_limit, scratch.end(), before);
        scratch.resize(game_list_limit);
    }
    table->reserve(scratch.size());
    for (const auto& entry : scratch) {
        table->emplace(Value(entry.room->id),
                       Value(std::make_shared<Hashtable>(entry.room->lobby_properties())));
    }
    // Releases the room references; otherwise the static buffer would keep the listed rooms alive
    // until the next call.
    scratch.clear();
    return table;
}

void MasterServerHandler::send_game_list() {
    if (!joined_lobby) {
        return;
    }
    Dictionary parameters;
    parameters[key_game_list] = Value(build_game_list());
    send_event(ev::game_list, std::move(parameters), RudpDelivery::reliable);
}

void MasterServerHandler::get_game_list(const OperationRequestMessage& request) {
    auto parsed = model_and_lobby<models::GameListModel>(request);
    if (!parsed) {
        return;
    }
    const auto& model = parsed->first;
    auto& lobby = parsed->second;
    // Only SQL lobbies answer a query here; the lists of other lobbies go out as events from
    // send_game_list and the push.
    if (lobby->type != Lobby::sql_lobby_type) {
        SendResponse(answer(op::get_game_list, -2, "Lobby must be SQL lobby type"));
        return;
    }
    auto table = std::make_shared<Hashtable>();
    // An exception from the query or from building the table becomes a -2 answer carrying its
    // text, and the partly filled table is dropped.
    try {
        const auto ids = lobby->query_games(model.get<tavix::DictKeyCodes::RoutingAndEvents::Data>());
        const auto& rooms = peer->persistent->app->games;
        for (const auto& id : ids) {
            // The query gives ids only; ids without an entry, or whose room has expired, are
            // skipped silently.
            const auto it = rooms.find(id);
            if (it == rooms.end()) {
                continue;
            }
            const auto room = it->second.lock();
            // Hidden rooms stay out, as in every other game list.
            if (room && room->is_visible) {
                table->emplace(Value(room->id), Value(std::make_shared<Hashtable>(room->lobby_properties())));
            }
        }
    } catch (const std::exception& e) {
        SendResponse(answer(op::get_game_list, -2, e.what()));
        return;
    }
    auto response = answer(op::get_game_list);
    response.parameters[key_game_list] = Value(std::move(table));
    SendResponse(response);
}

// ---- the push ----

void MasterServerHandler::send_pending_updates() {
    // While joined, changes come from the index through the reader's cursor; after leaving, from
    // `pending_updates`. The two never mix, because join_lobby clears the pending list.
    if (joined_lobby) {
        auto& lobby = *joined_lobby->lobby;
        auto& reader = joined_lobby->reader;
        // Lobbies of other types get their list once on joining and no changes afterwards.
        if (lobby.type != tavix::LobbyType::Default) {
            return;
        }
        auto& index = LobbyIndex::of(lobby);
        if (index.end() == reader.cursor) {
            return;
        }
        const auto* bytes = index.delta_bytes(reader.cursor, server_manager->last_slow_update_ns, **protocol);
        // The cursor moves on even when there are no bytes to send, so the same range is not
        // examined again at the next push.
        reader.cursor = index.end();
        if (bytes != nullptr) {
            SendRaw(*bytes, tavix::rudp::RudpSendOptions{0, RudpDelivery::reliable});
        }
        return;
    }
    if (pending_updates.empty()) {
        return;
    }
    auto table = std::make_shared<Hashtable>();
    for (const auto& update : pending_updates) {
        if (const auto* id = std::get_if<std::string>(&update)) {
            // A later update replaces an earlier one for the same id: a room that changed and was
            // then removed goes out only as removed, and one removed and then made again under
            // that id goes out with its properties.
            table->insert_or_assign(Value(*id), removal_entry());
        } else if (const auto room = std::get<std::weak_ptr<Game>>(update).lock(); room && room->is_visible) {
            table->insert_or_assign(Value(room->id),
                                    Value(std::make_shared<Hashtable>(room->lobby_properties())));
        }
    }
    pending_updates.clear();
    Dictionary parameters;
    parameters[key_game_list] = Value(std::move(table));
    send_event(ev::game_list, std::move(parameters), RudpDelivery::reliable);
}

// Sends statistics and lobby changes once per `push_interval_ns`. The base tick runs on both
// paths, so waiting for the interval never holds it back.
void MasterServerHandler::HandleTick() {
    if (steady_now_ns() - last_push < push_interval_ns) {
        HandlerBase::HandleTick();
        return;
    }
    send_app_stats();
    send_pending_updates();
    // Taken after sending, so the next interval starts when this push has finished.
    last_push = steady_now_ns();
    HandlerBase::HandleTick();
}

void MasterServerHandler::send_event(std::uint8_t code, Dictionary parameters, RudpDelivery delivery) {
    tavix::ser::Message message;
    auto& event = message.emplace<tavix::ser::message_kind::event>();
    event.code = code;
    event.parameters = std::move(parameters);
    SendSerialized((*protocol)->serialize_message(message), tavix::rudp::RudpSendOptions{0, delivery});
}

// ---- rooms ----

std::string MasterServerHandler::generated_room_id() const {
    const auto& user_id = peer->persistent->user_id;
    const auto& rooms = peer->persistent->app->games;
    std::string id = random_game_suffix(user_id);
    // The first draw happens before the loop, so `suffix_attempts` is the total number of draws:
    // with 3, two are checked and the third is returned unchecked. create_game_request looks the
    // id up again before it creates the room.
    for (int attempt = 1; attempt < suffix_attempts; ++attempt) {
        const auto it = rooms.find(id);
        // An entry whose room has expired counts as free.
        if (it == rooms.end() || it->second.expired()) {
            break;
        }
        id = random_game_suffix(user_id);
    }
    return id;
}

tl::expected<std::shared_ptr<Game>, OperationResponseMessage> MasterServerHandler::create_room(
    Lobby& lobby, std::string id, std::uint8_t opcode) {
    // The room gets its game-server address at creation; redirect later derives the client's
    // address from it.
    const auto address = pick_server_address(server_manager->servers, ServerType::GameServer);
    auto created = lobby.create_game(std::move(id), address, false);
    if (!created) {
        auto refusal = std::move(created.error());
        // The lobby does not know which operation asked, so the refusal gets the caller's opcode
        // here; without it the client could not match the answer to its request.
        refusal.opcode = opcode;
        return tl::unexpected(std::move(refusal));
    }
    return std::move(*created);
}

// Last step of every successful room request: points the record at the room, sends the record out
// and answers with address and token. `created` says the room was made by this request; `with_id`
// adds the id for clients that may not know it.
void MasterServerHandler::redirect(const std::shared_ptr<Game>& room, std::uint8_t opcode, bool created,
                                   bool with_id, bool encrypted) {
    auto& record = *peer->persistent;
    // Joins, including those that had to create the room, reserve with the record; a plain create
    // does not.
    if (opcode != op::create_game) {
        room->reserve(record);
    }
    auto response = answer(opcode);
    // The room's address is translated for the transport this client uses, so clients of one room
    // may be given different addresses.
    response.parameters[key_address] = Value(std::string(address_for_protocol(
        server_manager->servers, ServerType::GameServer,
        static_cast<tavix::ITransportProtocol::Enum>(peer->transport_protocol), room->server_address)));
    response.parameters[key_token] = Value(record.token);
    if (with_id) {
        response.parameters[key_game_id] = Value(room->id);
    }
    switch (opcode) {
        case op::create_game:
            peer->logger->info("Joining newly created game: {}", room->id);
            break;
        case op::join_game:
            peer->logger->info("Joining {} game: {}", created ? "newly created" : "existing", room->id);
            break;
        default:
            peer->logger->info("Matchmaking success. Joining game: {}", room->id);
            break;
    }
    record.game_key = room->key();
    record.keep_key();
    // Only a room made by this request is stored in the record; for an existing one the key alone
    // is set.
    if (created) {
        record.game = room;
    }
    // Sent once the key is in the record and before the answer, so the record that names the room
    // is on its way before the client learns where to connect.
    send_persistent_peer(*server_manager, record);
    // The answer carries the token: it is as private as the request was.
    SendResponse(response, encrypted);
}

void MasterServerHandler::create_game_request(const OperationRequestMessage& request, bool encrypted) {
    auto parsed = model_and_lobby<models::CreateGameModel>(request);
    if (!parsed) {
        return;
    }
    const auto& model = parsed->first;
    auto& lobby = parsed->second;
    std::string id = model.get<tavix::DictKeyCodes::GameAndActor::GameId>();
    if (id.empty()) {
        id = generated_room_id();
    }
    const auto& rooms = peer->persistent->app->games;
    // Covers chosen and generated ids alike. The search spans the whole App, not just the lobby,
    // so an id used in another lobby is refused too.
    if (const auto it = rooms.find(id); it != rooms.end() && !it->second.expired()) {
        SendResponse(answer(op::create_game, GameReturnCode::GameIdAlreadyExists, "Game ID already exists"));
        return;
    }
    peer->logger->info("Creating game: {}", id);
    auto room = create_room(*lobby, std::move(id), op::create_game);
    if (!room) {
        SendResponse(room.error());
        return;
    }
    redirect(*room, op::create_game, true, true, encrypted);
}

// Joins a room by id, or creates it when the request allows that. The id is searched in the whole
// App; the lobby in the request matters only when a room is created.
void MasterServerHandler::join_game_request(const OperationRequestMessage& request, bool encrypted) {
    auto parsed = model_and_lobby<models::JoinGameModel>(request);
    if (!parsed) {
        return;
    }
    const auto& model = parsed->first;
    auto& lobby = parsed->second;
    const std::string requested = model.get<tavix::DictKeyCodes::GameAndActor::GameId>();
    const bool create_if_missing = model.get<tavix::DictKeyCodes::AuthAndLobby::CreateIfNotExists>() != 0;
    peer->logger->info("Finding game: {}", requested);
    const auto& rooms = peer->persistent->app->games;
    if (const auto it = rooms.find(requested); it != rooms.end()) {
        const auto room = it->second.lock();
        if (!room) {
            SendResponse(answer(op::join_game, -1, "Game has expired"));
            return;
        }
        // Checked before redirecting, so a user the room would refuse gets the reason here and is
        // not sent to the game server.
        const auto check = room->check_join(peer->persistent->user_id);
        if (check.code != 0) {
            SendResponse(answer(op::join_game, check.code, std::string(check.message)));
            return;
        }
        redirect(room, op::join_game, false, false, encrypted);
        return;
    }
    if (!create_if_missing) {
        SendResponse(answer(op::join_game, GameReturnCode::GameDoesNotExist, "Game does not exist"));
        return;
    }
    // An empty id that matched no room can still create one, under a generated id.
    std::string id = requested.empty() ? generated_room_id() : requested;
    auto room = create_room(*lobby, std::move(id), op::join_game);
    if (!room) {
        SendResponse(room.error());
        return;
    }
    // The id is returned only when it differs from the requested one: a request for "duel" gets
    // none back, while one with an empty id is told the generated id.
    redirect(*room, op::join_game, true, (*room)->id != requested, encrypted);
}

void MasterServerHandler::join_random_game_request(const OperationRequestMessage& request, bool encrypted) {
    auto parsed = model_and_lobby<models::JoinRandomGameModel>(request);
    if (!parsed) {
        return;
    }
    const auto& model = parsed->first;
    auto& lobby = parsed->second;
    std::shared_ptr<Game> room;
    try {
        // The selection can throw, for instance from a lobby query; the client then gets -2 with
        // the exception's text.
        room = select_random_game(*lobby, model);
    } catch (const std::exception& e) {
        SendResponse(answer(op::join_random_game, -2, e.what()));
        return;
    }
    bool created = false;
    if (!room) {
        // Reached only when no room matched. Without permission to create, the answer is 32760;
        // otherwise a room is made under the requested id or a generated one.
        if (model.get<tavix::DictKeyCodes::AuthAndLobby::CreateIfNotExists>() == 0) {
            SendResponse(answer(op::join_random_game, 32760, "No matching game found"));
            return;
        }
        const std::string& requested = model.get<tavix::DictKeyCodes::GameAndActor::GameId>();
        auto made =
            create_room(*lobby, requested.empty() ? generated_room_id() : requested, op::join_random_game);
        if (!made) {
            SendResponse(made.error());
            return;
        }
        room = std::move(*made);
        created = true;
    }
    // The id is always included, since the client cannot know which room was picked.
    redirect(room, op::join_random_game, created, true, encrypted);
}

// Picks a room the user may join, or null when there is none. SQL lobbies take the first suitable
// room in query order; the others search the lobby index by the requested matchmaking type.
std::shared_ptr<Game> MasterServerHandler::select_random_game(Lobby& lobby,
                                                              const models::JoinRandomGameModel& model) {
    const auto& user_id = peer->persistent->user_id;
    if (lobby.type == Lobby::sql_lobby_type) {
        const auto ids = lobby.query_games(model.get<tavix::DictKeyCodes::RoutingAndEvents::Data>());
        const auto& rooms = lobby.app->games;
        for (const auto& id : ids) {
            const auto it = rooms.find(id);
            if (it == rooms.end()) {
                continue;
            }
            auto room = it->second.lock();
            // Random matchmaking never reaches a hidden room, in any lobby type.
            if (room && room->is_visible && room->check_join(user_id).code == 0) {
                return room;
            }
        }
        return nullptr;
    }
    // Stands in when the request names no expected properties, so `accept` can hold a plain
    // reference. It is static so that the reference stays valid.
    static const Hashtable no_expectations;
    const auto& expected_ref = model.get<tavix::DictKeyCodes::Properties::GameProperties>();
    const Hashtable& expected = expected_ref ? *expected_ref : no_expectations;
    // Passed to the index searches as their test, so a room that refuses the user or lacks the
    // expected properties is passed over and the search goes on.
    const auto accept = [&](Game& room) {
        return room.check_join(user_id).code == 0 && room.check_expected_properties(expected);
    };
    auto& index = LobbyIndex::of(lobby);
    Game* chosen = nullptr;
    // A matchmaking value without a case leaves `chosen` null, which the caller treats as no
    // match.
    switch (model.get<tavix::DictKeyCodes::LoadBalancing::Position>()) {
        case tavix::MatchmakingType::MostPlayersFirst:
            chosen = index.walk_buckets(true, accept);
            break;
        case tavix::MatchmakingType::FewestPlayersFirst:
            chosen = index.walk_buckets(false, accept);
            break;
        case tavix::MatchmakingType::Random: {
            // The bytes sent so far serve only as the seed of the shared generator on its first
            // use; 0 stands in when there is no transport peer.
            const auto sent = peer->rudp_peer ? peer->rudp_peer->bytes_out : 0;
            chosen = index.draw(matchmaking_generator(static_cast<std::uint32_t>(sent)), accept);
            break;
        }
    }
    // The index hands out a plain pointer; turning it into a shared one here keeps the room alive
    // through the redirect.
    return chosen != nullptr ? chosen->shared_from_this() : nullptr;
}

// ---- friends ----

void MasterServerHandler::find_friends(const OperationRequestMessage& request) {
    auto& own = *peer->persistent;
    if (!own.app || !own.app->settings.allow_find_friends) {
        SendResponse(answer(op::find_friends, -3, "FindFriends operation is not allowed."));
        return;
    }
    const auto model = models::FindFriendsModel::parse(request);
    if (!model) {
        SendResponse(model.error());
        return;
    }
    const std::vector<std::string>& ids =
        model->get<tavix::DictKeyCodes::AuthAndLobby::FindFriendsResponseOnlineList>();
    const int options = model->get<tavix::DictKeyCodes::AuthAndLobby::FindFriendsResponseRoomIdList>();
    // Checked before the map is built, so an oversized request costs no walk of the connections.
    if (ids.size() > find_friends_limit) {
        SendResponse(answer(op::find_friends, -2, "Too many user ids (at most 1000)"));
        return;
    }
    // One walk of the connections for all ids: the first connection of each asked-for user.
    std::unordered_map<std::string_view, const HandlerBase*> online;
    online.reserve(ids.size());
    for (const auto& id : ids) {
        online.emplace(id, nullptr);
    }
    const auto app_id = own.app->id;
    // Counts distinct ids: "a", "b", "a" gives 2, and the walk stops once both are found. An empty
    // request stops at once.
    std::size_t unresolved = online.size();
    for (const auto& handler : server_manager->handlers) {
        if (unresolved == 0) {
            break;
        }
        const auto* record = handler->peer ? handler->peer->persistent.get() : nullptr;
        // Users of other Apps are skipped, because the same user id there may belong to someone
        // else.
        if (record == nullptr || !record->app || record->app->id != app_id) {
            continue;
        }
        const auto it = online.find(record->user_id);
        if (it != online.end() && it->second == nullptr) {
            it->second = handler.get();
            --unresolved;
        }
    }
    std::vector<bool> flags;
    std::vector<std::string> rooms;
    flags.reserve(ids.size());
    rooms.reserve(ids.size());
    // Walks the request rather than the map, so entry i of both answers belongs to the i-th id
    // asked for, with repeats answered again.
    for (const auto& id : ids) {
        const auto* friend_handler = online.find(id)->second;
        flags.push_back(friend_handler != nullptr);
        std::string room_id;
        if (friend_handler != nullptr) {
            if (const auto room = friend_room(*friend_handler)) {
                // Each bit of `options` adds a condition: 1 asks that the friend's connection is
                // found in the room, 2 that the room is visible, 4 that it is open. With 5, a
                // hidden room still passes if the friend is in it and it is open.
                const bool holds =
                    ((options & 1) == 0 || room->find_peer(friend_handler->peer.get()) != nullptr) &&
                    ((options & 2) == 0 || room->is_visible) && ((options & 4) == 0 || room->is_open);
                if (holds) {
                    room_id = room->id;
                }
            }
        }
        // Added even when empty, to stay level with `flags`: a friend who is online but has no
        // reportable room gives true with an empty id.
        rooms.push_back(std::move(room_id));
    }
    auto response = answer(op::find_friends);
    response.parameters[1] = Value(std::move(flags));
    response.parameters[2] = Value(std::move(rooms));
    SendResponse(response);
}

}  // namespace server
