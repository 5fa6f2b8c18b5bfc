/*
 * Takes a client through its stay in a room: authentication binds the connection to a room, a join
 * gives it an actor there, and then come events, properties and interest groups until it leaves.
 * Three fields of the connection decide what is served: the persistent data, `room` and `actor`,
 * filled in that order and checked by HandleOperationRequest and the single operations. Whatever
 * does not fit the current stage goes to the base class, which refuses or drops it. Changes to the
 * room are made first, then answered or broadcast, and the footprint check comes last because it
 * may disconnect this very client. HandleDisconnect takes the actor out again and tells the
 * others.
 */
#include "handler_gameserver.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app.hpp"
#include "authentication.hpp"
#include "lobby.hpp"
#include "server_manager.hpp"
#include "tavix/server/game_server_models.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace server {

namespace {

namespace keys = tavix::DictKeyCodes;
namespace vi = tavix::ser::value_index;
using tavix::rudp::RudpDelivery;
using tavix::rudp::RudpSendOptions;
using tavix::ser::Hashtable;
using tavix::ser::OperationRequestMessage;
using tavix::ser::OperationResponseMessage;
using tavix::ser::Value;

// Codes of operation requests. Some of the parameter keys below have the same numbers (248, 252,
// 254), but a code is compared with an opcode and a key is looked up in parameters, so they do not
// clash.
constexpr std::uint8_t op_authenticate = 230;
constexpr std::uint8_t op_authenticate_once = 231;
constexpr std::uint8_t op_join_game = 226;
constexpr std::uint8_t op_create_game = 227;
constexpr std::uint8_t op_change_groups = 248;
constexpr std::uint8_t op_set_properties = 252;
constexpr std::uint8_t op_raise_event = 253;
constexpr std::uint8_t op_leave_game = 254;

// Keys of what the handler sends.
constexpr std::uint8_t key_auth_room_assigned = 223;
constexpr std::uint8_t key_game_flags = 191;
constexpr std::uint8_t key_actor_list = 252;
constexpr std::uint8_t key_game_properties = 248;
constexpr std::uint8_t key_actor_no = 254;
constexpr std::uint8_t key_actor_properties = 249;
constexpr std::uint8_t key_master_client_id = 203;

// Byte key of the user id an actor shows under ExposeUserId.
constexpr std::uint8_t actor_user_id_key = 253;

// Clients raise codes up to this; the ones above are the room's own.
constexpr std::uint8_t max_client_event_code = 220;

// Return codes of the refusals made here. A room that admits nobody further answers with the code
// from check_join instead.
constexpr std::int16_t not_joined_code = -3;
constexpr std::int16_t bad_request_code = -2;
constexpr std::int16_t not_invited_code = 32761;
constexpr std::int16_t wrong_game_code = 32758;

Value byte_value(std::uint8_t b) {
    return Value(static_cast<unsigned char>(b));
}

// Takes the table by value: a caller that still needs its table passes a copy, another moves it
// in. Either way the message has a table of its own that later changes to the room do not reach.
Value shared_table(Hashtable table) {
    return Value(std::make_shared<Hashtable>(std::move(table)));
}

// A table parameter that actually holds a table, or null.
const Hashtable* table_of(const std::shared_ptr<Hashtable>& field) {
    return field ? field.get() : nullptr;
}

// A copy that owns what it holds: a cached event outlives the request it came with.
Value owned_copy(const Value& value) {
    // A value that owns its content is simply copied. One that only refers to the request is
    // rebuilt from the object it refers to.
    if (value.owns()) {
        return value;
    }
    return value.visit([](const auto& object) { return Value(object); });
}

// A room event of the room's own: reliable on channel 0, to every actor.
Event room_event(std::uint8_t code, std::int32_t sender) {
    // Join and Leave events start from this and add just their parameters. An event raised by a
    // client gets its routing from the request in raise_event instead.
    Event event;
    event.code = code;
    event.sender = sender;
    event.delivery = static_cast<std::uint32_t>(RudpDelivery::reliable);
    event.channel = 0;
    event.receivers = tavix::ReceiverGroup::All;
    event.interest_group = 0;
    return event;
}

// A snapshot in the order of game.peers. When it is taken matters: after add_peer it includes the
// newcomer, after remove_peer it lacks the one who left.
std::vector<int> actor_numbers(const Game& game) {
    std::vector<int> numbers;
    numbers.reserve(game.peers.size());
    for (const auto& a : game.peers) {
        numbers.push_back(a.actor_id);
    }
    return numbers;
}

// Three outcomes: no value leaves the bit alone, true sets it, false clears it. With flags 0b0101
// and bit 0b0100, false gives 0b0001 and no value leaves 0b0101.
void set_flag(std::uint8_t& flags, std::uint8_t bit, std::optional<bool> value) {
    if (!value) {
        return;
    }
    flags = *value ? static_cast<std::uint8_t>(flags | bit) : static_cast<std::uint8_t>(flags & ~bit);
}

// What a property of the room reads as now: well-known keys through their fields, the rest from
// the custom table. Nothing when the room holds no such property.
std::optional<Value> room_property(const Game& game, const Hashtable& well_known, const Value& key) {
    // Byte keys are looked up in the table the caller passes in, not in the room itself. After a
    // change the caller has to build that table anew, or byte keys read as they were before.
    const auto& source = key.index() == vi::byte ? well_known : game.properties;
    const auto it = source.find(key);
    if (it == source.end()) {
        return std::nullopt;
    }
    return it->second;
}

// A missing actor and a missing key look the same, so for an actor who is not there no key counts
// as changed.
std::optional<Value> actor_property(const Game& game, std::int32_t actor_number, const Value& key) {
    const auto* a = game.find_actor(actor_number);
    if (a == nullptr) {
        return std::nullopt;
    }
    const auto it = a->props.find(key);
    if (it == a->props.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The keys of `requested` whose value differs between the two readings, with the new value (null
// for an erased key): what the other actors must hear so that their copies match the room.
template <class Read>
Hashtable changed_keys(const Hashtable& requested, const std::vector<std::optional<Value>>& before,
                       Read&& read) {
    // `before` has to come from read_keys over the same table, unchanged since, because values are
    // matched by position. If the room holds a=1 and b=2 and the request sets a=1, b=3 and erases
    // an absent c, the result is b=3 alone.
    Hashtable changed;
    std::size_t i = 0;
    for (const auto& [key, value] : requested) {
        const auto now = read(key);
        const auto& then = before[i++];
        // Differs when the key appeared or vanished, or when both readings exist and are unequal.
        // Once the first test fails, a present `now` implies a present `then`, so both may be
        // dereferenced.
        if (now.has_value() != then.has_value() || (now && !(*now == *then))) {
            changed.insert_or_assign(owned_copy(key), now ? *now : Value());
        }
    }
    return changed;
}

// Has to run before the change is applied. It keeps one entry per requested key, empty for an
// absent one, so the positions stay aligned for changed_keys.
template <class Read>
std::vector<std::optional<Value>> read_keys(const Hashtable& requested, Read&& read) {
    std::vector<std::optional<Value>> values;
    values.reserve(requested.size());
    for (const auto& entry : requested) {
        values.push_back(read(entry.first));
    }
    return values;
}

}  // namespace

GameServerHandler::GameServerHandler(ServerManager& server_manager, std::shared_ptr<Peer> connection)
    : HandlerBase(server_manager, std::move(connection)) {}

// The room goes before the base hands the persistent data on.
GameServerHandler::~GameServerHandler() {
    // `actor` points at a seat inside the room, so it is cleared before the reference that may be
    // the last one keeping the room alive.
    actor = nullptr;
    room.reset();
}

// Unlike SendResponse it lets the caller choose the channel, so a refusal can go back where the
// request came from. It asks for no encryption, and an empty text leaves the debug message unset.
void GameServerHandler::answer(std::uint8_t opcode, std::int16_t code, std::string_view text,
                               std::uint8_t channel) {
    tavix::ser::Message message;
    auto& response = message.emplace<tavix::ser::message_kind::operation_response>();
    response.opcode = opcode;
    response.return_code = code;
    if (!text.empty()) {
        response.debug_message = std::string(text);
    }
    SendSerialized((*protocol)->serialize_message(message), RudpSendOptions{channel, RudpDelivery::reliable});
}

// Guards both directions with one refusal: events, properties and groups pass true, join passes
// false, so a second join on the same connection is answered with -3 as well.
bool GameServerHandler::require_joined(const OperationRequestMessage& request,
                                       const tavix::rudp::RudpCommandHeader& header, bool expected_joined) {
    if (joined() == expected_joined) {
        return true;
    }
    answer(request.opcode, not_joined_code, "Must join first", header.channel_id);
    return false;
}

// Compares the object, not the id, so a local room is not taken for a mirror just because the two
// share a name.
bool GameServerHandler::is_mirrored(const Game& game) const {
    const auto& mirrors = server_manager->synced_games;
    return std::any_of(mirrors.begin(), mirrors.end(), [&game](const ServerManager::SyncedGame& mirror) {
        return mirror.game.get() == &game;
    });
}

// Ends the connection with an explanation. The two texts differ on purpose: one goes to the log,
// the other to the client. The answer is sent before the disconnect, and callers return right
// after this call.
void GameServerHandler::refuse_room(std::uint8_t opcode, bool encrypted, std::string_view log_text,
                                    std::string_view text) {
    peer->logger->error("{}", log_text);
    OperationResponseMessage refusal;
    refusal.opcode = opcode;
    refusal.return_code = not_invited_code;
    refusal.debug_message = std::string(text);
    SendResponse(refusal, encrypted);
    peer->disconnect();
}

void GameServerHandler::HandleOperationRequest(OperationRequestMessage&& request, bool encrypted,
                                               const tavix::rudp::RudpCommandHeader& header) {
    // Copied, because the request may be moved on below.
    const auto opcode = request.opcode;
    if (!peer->persistent) {
        if ((opcode == op_authenticate || opcode == op_authenticate_once) && header.channel_id == 0) {
            // Game servers hand out no token: the client's token walk ends here.
            complete_authentication(authenticate(*server_manager, *peer, request, header, false), encrypted);
            return;
        }
        // Before authentication everything else goes to the base: refused on channel 0, dropped on
        // other channels. That includes an authentication request sent on another channel.
        HandlerBase::HandleOperationRequest(std::move(request), encrypted, header);
        return;
    }
    // Authenticated but bound to no room: a join or create may bind one, provided the port allows
    // it. The rest is refused by the base, a repeated operation 230 with -3.
    if (!room) {
        if (allow_unsolicited && (opcode == op_join_game || opcode == op_create_game)) {
            unsolicited_join(std::move(request), encrypted, header);
            return;
        }
        HandlerBase::HandleOperationRequest(std::move(request), encrypted, header);
        return;
    }
    // Handled ahead of the channel test, since events may arrive on any channel and are passed on
    // with the channel they came on. The operations below are served on channel 0 alone.
    if (opcode == op_raise_event) {
        raise_event(request, header);
        return;
    }
    if (header.channel_id != 0) {
        HandlerBase::HandleOperationRequest(std::move(request), encrypted, header);
        return;
    }
    switch (opcode) {
        // With a room bound both mean the same, a seat in that room; whether it also sets the room
        // up depends on game->created, not on the opcode.
        case op_join_game:
        case op_create_game:
            join(request, header);
            return;
        case op_change_groups:
            change_groups(request, header);
            return;
        case op_set_properties:
            set_properties(request, header);
            return;
        case op_leave_game:
            leave(request);
            return;
        default:
            HandlerBase::HandleOperationRequest(std::move(request), encrypted, header);
            return;
    }
}

// Follows the token check: finds the room the persistent data names and binds the connection to
// it. A rejected token, a room that cannot be had or a mirrored one ends in a disconnect, after
// the client has been told why.
void GameServerHandler::complete_authentication(OperationResponseMessage response, bool encrypted) {
    if (response.return_code != 0 || !peer->persistent) {
        SendResponse(response, encrypted);
        peer->disconnect();
        return;
    }
    auto& record = *peer->persistent;
    const auto& key = record.game_key;
    // Taken now because `key` refers into the record, and the record's key is emptied further
    // down; read later, it would say no room was named.
    const bool names_room = !key.app_id.empty() && !key.game_id.empty();
    std::shared_ptr<Game> found;
    // Each step needs the result of the one before. If app, lobby or room is not available,
    // `found` stays null and the cases below decide.
    if (names_room) {
        if (auto app = server_manager->get_app(key)) {
            if (auto lobby = server_manager->get_lobby(app, key)) {
                if (auto created = server_manager->create_game(lobby, key)) {
                    found = std::move(*created);
                }
            }
        }
    }
    // The record's reservation may be all that holds the room: it moves here before it is cleared.
    const auto reserved = std::move(record.game);
    // The assignment is used up once: the record travels on when this handler is destroyed and
    // must not name this room again by itself.
    record.game_key = GameKey{};
    record.key_storage.clear();

    if (!found) {
        // A client that authenticated directly names no room; on an unsolicited port it joins or
        // creates one by id later.
        if (allow_unsolicited && !names_room) {
            response.parameters[key_auth_room_assigned] = Value(0);
            SendResponse(response, encrypted);
            return;
        }
        refuse_room(response.opcode, encrypted,
                    "Persistent peer doesn't have valid game assigned! Forcing disconnect.",
                    "Not invited to any game server");
        return;
    }
    if (is_mirrored(*found)) {
        refuse_room(response.opcode, encrypted, "Peer tried to join an external game! Forcing disconnect.",
                    "Not invited to server");
        return;
    }
    // Bound before the answer goes out, so the client's next request already finds a room. The
    // connection is not seated yet: `actor` stays null until the join.
    room = std::move(found);
    response.parameters[key_auth_room_assigned] = Value(0);
    SendResponse(response, encrypted);
}

// Seats the connection in its bound room. The steps depend on each other: settings or admission
// check, snapshot of the others, seat, properties, answer, Join event, cached events, footprint
// check. A refusal before the seat leaves the connection bound, so the client may try again.
void GameServerHandler::join(const OperationRequestMessage& request,
                             const tavix::rudp::RudpCommandHeader& header) {
    if (!require_joined(request, header, false)) {
        return;
    }
    const auto parsed = models::JoinOrCreateGameModel::parse(request);
    // A failed parse already comes as a finished response for this request, so it is sent as it
    // is; the other operations here do the same.
    if (!parsed) {
        SendResponse(parsed.error());
        return;
    }
    const auto& model = *parsed;
    // Held to the end: a failed seat or the footprint check disconnects this connection, whose
    // disconnect hook lets go of `room`.
    const auto game = room;
    // The token admits to one room, and the id in the request has to be that room's. A mismatch is
    // answered and the connection stays open.
    if (model.get<keys::GameAndActor::GameId>() != game->id) {
        answer(request.opcode, wrong_game_code, "Token not valid for this Game ID");
        return;
    }

    // Only the join that sets the room up applies its settings; a room that has emptied since
    // keeps them and admits by the usual check.
    const bool setting_up = !game->created;
    if (setting_up) {
        for (const auto& name : model.get<keys::RpcAndPlugins::Plugins>()) {
            peer->logger->warn("Attempting to load game plugin when plugins are disabled: {}", name);
        }
        game->created = true;
        if (const auto ttl = model.get<keys::GameSettings::PlayerTTL>()) {
            game->player_ttl = *ttl;
        }
        if (const auto ttl = model.get<keys::GameSettings::EmptyRoomTTL>()) {
            game->empty_room_ttl = *ttl;
        }
        if (const auto flags = model.get<keys::GameSettings::GameFlags>()) {
            // Keeps the low eight bits: 0x1A3 becomes 0xA3.
            game->flags = static_cast<std::uint8_t>(*flags & 0xFF);
        }
        // The single settings follow the combined flags and therefore win: a flag set in GameFlags
        // is cleared again when its own setting is sent as false, and stands when that setting is
        // absent.
        set_flag(game->flags, GameFlag::CheckUserOnJoin, model.get<keys::GameSettings::CheckUserOnJoin>());
        set_flag(game->flags, GameFlag::SuppressRoomEvents,
                 model.get<keys::RoutingAndEvents::SuppressRoomEvents>());
        // In a join this key is read as an optional bool for ExposeUserId; change_groups reads the
        // same key as a list of groups.
        set_flag(game->flags, GameFlag::ExposeUserId, model.get<keys::RoutingAndEvents::Remove>());
    } else {
        // Skipped for the join that sets the room up. A refusal passes on code and text of the
        // check and changes nothing in the room.
        const auto check = game->check_join(peer->persistent->user_id);
        if (check.code != 0) {
            answer(request.opcode, check.code, check.message);
            return;
        }
    }

    // Taken before the seat exists, so the answer describes the actors who were there already and
    // not the newcomer.
    auto snapshot = game->actor_properties();
    auto candidate = game->make_peer(peer);
    // Actor number 0 stands for no actor: make_peer reports failure with it, and set_properties
    // reads it as the room itself.
    if (candidate.actor_id == 0) {
        peer->logger->error("Game peer could not be created. Connection must terminate now.");
        peer->disconnect();
        return;
    }
    auto* seated = game->add_peer(std::move(candidate));
    if (seated == nullptr) {
        peer->logger->error("Player could not be added to game. Connection must terminate now.");
        peer->disconnect();
        return;
    }
    // From here on HandleDisconnect has a seat to take back and a Leave event to send. In the two
    // failures above `actor` is still null, so that disconnect announces nobody.
    actor = seated;
    const auto number = seated->actor_id;
    peer->logger->info("Successfully joined game: {}", game->id);

    // Comes after the seat because the properties are stored by actor number. The request's own
    // table stays untouched; the user id is erased from a copy.
    if (const auto* own = table_of(model.get<keys::Properties::ActorProperties>())) {
        // The user id an actor shows is the server's: nobody claims another's.
        const Value user_id_key = byte_value(actor_user_id_key);
        if ((game->flags & GameFlag::ExposeUserId) != 0 && own->contains(user_id_key)) {
            Hashtable filtered = *own;
            filtered.erase(user_id_key);
            game->set_actor_properties(number, filtered);
        } else {
            game->set_actor_properties(number, *own);
        }
    }
    // Later joiners may send room properties too, but they are not applied: the room belongs to
    // those already in it.
    if (setting_up) {
        if (const auto* initial = table_of(model.get<keys::Properties::GameProperties>())) {
            game->set_properties(*initial);
        }
    }

    const bool suppress = (game->flags & GameFlag::SuppressRoomEvents) != 0;
    // Read after the seat, so the list includes the newcomer, in the answer as well as in the Join
    // event.
    const auto numbers = actor_numbers(*game);
    tavix::ser::Message message;
    auto& response = message.emplace<tavix::ser::message_kind::operation_response>();
    response.opcode = request.opcode;
    response.parameters[key_game_flags] = Value(static_cast<int>(game->flags));
    if (!suppress) {
        response.parameters[key_actor_list] = Value(numbers);
    }
    response.parameters[key_game_properties] = shared_table(game->game_properties(false));
    response.parameters[key_actor_no] = Value(number);
    response.parameters[key_actor_properties] = shared_table(std::move(snapshot));
    // Goes out before the Join event and the cached events, so the client is told its own actor
    // number before it gets events that refer to it.
    SendSerialized((*protocol)->serialize_message(message), RudpSendOptions{0, RudpDelivery::reliable});

    if (!suppress) {
        auto joined_event = room_event(GameEventCode::Join, number);
        joined_event.parameters[key_actor_list] = Value(numbers);
        joined_event.parameters[key_actor_no] = Value(number);
        // With this flag the others learn that someone joined but not the properties. Otherwise
        // the table is a copy of the newcomer's, after the filter above.
        if ((game->flags & GameFlag::OmitJoinActorProperties) == 0) {
            joined_event.parameters[key_actor_properties] = shared_table(seated->props);
        }
        game->broadcast_event(joined_event);
    }
    // For the newcomer alone: the cached events it missed, sent after its own Join event.
    game->flood_events(*seated);
    // May close, hide and empty the room, this connection included: nothing is touched after it.
    game->check_footprint_limits(*peer->logger);
}

// Binds an authenticated connection to a room chosen by id, creating the room if need be, and then
// has the request served as a normal join. Until a room is bound, a refusal for a missing room or
// a failed creation leaves the connection as it was, so the client may ask again.
void GameServerHandler::unsolicited_join(OperationRequestMessage&& request, bool encrypted,
                                         const tavix::rudp::RudpCommandHeader& header) {
    std::shared_ptr<Game> bound;
    {
        // The view refers into the request, which is dispatched again below: it ends here.
        const auto parsed = models::JoinOrCreateGameModel::parse(request);
        if (!parsed) {
            SendResponse(parsed.error());
            return;
        }
        const auto& model = *parsed;
        const auto& id = model.get<keys::GameAndActor::GameId>();
        auto& record = *peer->persistent;
        if (record.app) {
            // The app's table does not keep rooms alive. An entry whose room has expired locks to
            // null and is treated like an id that was not found.
            if (const auto it = record.app->games.find(id); it != record.app->games.end()) {
                bound = it->second.lock();
            }
        }
        if (bound && is_mirrored(*bound)) {
            refuse_room(request.opcode, false, "Peer tried to join an external game! Forcing disconnect.",
                        "Not invited to server");
            return;
        }
        if (!bound) {
            // For a missing room, a join without CreateIfNotExists is refused, while a create goes
            // on. For an existing room neither opcode gets here: even a create is bound to the
            // room that is there.
            if (!record.app ||
                (request.opcode == op_join_game && model.get<keys::AuthAndLobby::CreateIfNotExists>() == 0)) {
                answer(request.opcode, GameReturnCode::GameDoesNotExist, "Game does not exist");
                return;
            }
            auto lobby = record.app->get_lobby({std::string_view(), 0});
            auto created = lobby->create_game(id, std::string_view(), true);
            if (!created) {
                // The lobby answers as room creation; the client waits for its own operation.
                auto refusal = std::move(created.error());
                refusal.opcode = request.opcode;
                SendResponse(refusal);
                return;
            }
            bound = std::move(*created);
        }
        // Makes the record name the room, as it would after an invitation. keep_key follows the
        // assignment because it works on the key just stored.
        record.game_key = bound->key();
        record.keep_key();
        // A create also leaves a reference in the record, which holds the room in addition to
        // `room`; a join relies on `room` alone.
        if (request.opcode == op_create_game) {
            record.game = bound;
        }
    }
    room = std::move(bound);
    // One binding per connection: a later request no longer reaches this method. `room` is set by
    // now, so the dispatch below takes the path for bound connections and does not come back here.
    allow_unsolicited = false;
    // Served as a join of the bound room; off channel 0 that drops it and the binding stays.
    HandleOperationRequest(std::move(request), encrypted, header);
}

// The answer is sent first, because after the disconnect there is nobody left to receive it.
void GameServerHandler::leave(const OperationRequestMessage& request) {
    answer(request.opcode, 0, {});
    // The disconnect hook removes the actor.
    peer->disconnect();
}

// Takes the seat back and tells the remaining actors. A connection that was bound but not seated
// just drops its room. `actor` is cleared by the first call, so a second one would announce
// nothing.
void GameServerHandler::HandleDisconnect() {
    if (room && actor != nullptr) {
        // The local reference keeps the room alive through removal and broadcast; number and
        // master are copied because the removal ends the seat and may name a new master.
        const auto game = room;
        const auto number = actor->actor_id;
        const auto master = game->master_client_id;
        actor = nullptr;
        peer->logger->info("Removing peer from game...");
        if (!game->remove_peer(peer.get())) {
            peer->logger->warn("Failed to remove peer from game");
        }
        if ((game->flags & GameFlag::SuppressRoomEvents) == 0) {
            auto left = room_event(GameEventCode::Leave, number);
            left.parameters[key_actor_no] = Value(number);
            // Read after the removal: if actor 2 leaves a room of 1, 2 and 3, the list holds 1 and
            // 3.
            left.parameters[key_actor_list] = Value(actor_numbers(*game));
            // `master` is the value from before the removal, game->master_client_id the one from
            // after it. The new master is named only when the old one was the one who left.
            if (number == master) {
                left.parameters[key_master_client_id] = Value(game->master_client_id);
            }
            game->broadcast_event(left);
        }
    }
    actor = nullptr;
    room.reset();
    HandlerBase::HandleDisconnect();
}

// Builds an event from the request and then broadcasts it, caches it or uses it as a pattern for
// removing cached ones, as the cache operation says. Success is not answered; only refusals are.
void GameServerHandler::raise_event(const OperationRequestMessage& request,
                                    const tavix::rudp::RudpCommandHeader& header) {
    if (!require_joined(request, header, true)) {
        return;
    }
    const auto parsed = models::RaiseEventModel::parse(request);
    if (!parsed) {
        SendResponse(parsed.error());
        return;
    }
    const auto& model = *parsed;
    const auto game = room;
    const auto* actors = model.get<keys::GameAndActor::ActorList>();
    const auto group = model.get<keys::RoutingAndEvents::ReceiverGroup>();
    const auto cache = model.get<keys::RoutingAndEvents::Cache>();

    Event event;
    event.code = model.get<keys::RoutingAndEvents::Code>();
    event.sender = actor->actor_id;
    for (const auto& [k, v] : request.parameters) {
        if (k == keys::RoutingAndEvents::Data) {
            // Copied here and not only when the event is cached, so all branches below can treat
            // the data as the event's own.
            event.data = owned_copy(v);
        }
    }
    // The event keeps the delivery mode and channel it was sent with, so an unreliable event is
    // also passed on unreliably.
    event.delivery = static_cast<std::uint32_t>(tavix::rudp::to_delivery(header.flags));
    event.channel = header.channel_id;
    event.interest_group = model.get<keys::RoutingAndEvents::InterestGroup>();
    // A list of actors takes precedence; the receiver group counts only without one.
    if (actors != nullptr) {
        event.receivers = Event::ActorSet(actors->begin(), actors->end());
    } else {
        event.receivers = group;
    }

    // Keeps clients from imitating the room's own events: 220 passes, 221 to 255 are refused. The
    // test precedes the cache operations, so such codes cannot be used to remove cached events
    // either.
    if (event.code > max_client_event_code) {
        answer(request.opcode, bad_request_code, "Not allowed to raise Tavix events (codes higher than 220)",
               header.channel_id);
        return;
    }

    switch (cache) {
        // The event serves as a pattern here and is not sent to anyone. Code, sender list and data
        // must all match, and each one left out matches everything: code 5 with actors [2] and no
        // data removes what actor 2 cached under code 5.
        case tavix::CacheOperation::RemoveFromCache: {
            const auto* held = event.data.get_if<vi::hashtable>();
            // Only a non-empty table narrows the removal. Data of another type, or an empty table,
            // counts as no filter.
            const Hashtable* filter = held != nullptr && *held && !(*held)->empty() ? held->get() : nullptr;
            const auto code = event.code;
            std::erase_if(game->events, [&](const Event& cached) {
                if (code != 0 && cached.code != code) {
                    return false;
                }
                if (actors != nullptr &&
                    std::find(actors->begin(), actors->end(), cached.sender) == actors->end()) {
                    return false;
                }
                return filter == nullptr || matches_expected_values(cached.data, *filter);
            });
            return;
        }
        case tavix::CacheOperation::RemoveLeftActorsEvents:
            std::erase_if(game->events, [&](const Event& cached) {
                // Sender 0 marks an event cached for the whole room. No actor has that number, so
                // without the first test these events would be removed as well.
                return cached.sender != 0 && game->find_actor(cached.sender) == nullptr;
            });
            return;
        case tavix::CacheOperation::AddToCache:
        case tavix::CacheOperation::AddToCacheGlobal: {
            // Cached are only events meant for the room at large: not while the room is closed,
            // not for chosen actors or the master alone, and not for an interest group. An event
            // that does not qualify is still broadcast.
            const bool store = !game->closed && actors == nullptr &&
                               group != tavix::ReceiverGroup::MasterClient && event.interest_group == 0;
            if (store) {
                // The cache gets a copy, so clearing its sender below leaves `event` alone and the
                // broadcast still names the actor who raised it.
                auto& stored = game->events.emplace_back(event);
                if (cache == tavix::CacheOperation::AddToCacheGlobal) {
                    // Nobody's leave removes it, and every later joiner gets it.
                    stored.sender = 0;
                }
            }
            game->broadcast_event(event);
            // Only a stored event makes the room larger, so the check is left out otherwise.
            if (store) {
                // May close, hide and empty the room: nothing is touched after it.
                game->check_footprint_limits(*peer->logger);
            }
            return;
        }
        default:
            game->broadcast_event(event);
            return;
    }
}

// Changes properties of the room (target 0) or of one actor, on condition that the expected values
// match if any are given. The values are read before and after the change, and the difference is
// what the others are sent.
void GameServerHandler::set_properties(const OperationRequestMessage& request,
                                       const tavix::rudp::RudpCommandHeader& header) {
    if (!require_joined(request, header, true)) {
        return;
    }
    const auto parsed = models::SetPropertiesModel::parse(request);
    if (!parsed) {
        SendResponse(parsed.error());
        return;
    }
    const auto& model = *parsed;
    const auto game = room;
    const Hashtable no_entries;
    // A request without a table is treated as one with no entries: for the room it still checks
    // the expected values, is answered with 0 and broadcasts nothing.
    const auto* sent = table_of(model.get<keys::Properties::Properties>());
    const Hashtable& requested = sent != nullptr ? *sent : no_entries;
    const auto* expected = table_of(model.get<keys::Properties::ExpectedValues>());
    const auto target = model.get<keys::GameAndActor::ActorNo>();

    bool applied = false;
    Hashtable changed;
    if (target != 0) {
        // The expected values are checked before anything is written, so of two clients that
        // expect the same old value and set different new ones, the second is refused.
        if (expected == nullptr || game->check_expected_actor_properties(target, *expected)) {
            // Under ExposeUserId the user id an actor shows is the server's, whoever names it.
            const Value user_id_key = byte_value(actor_user_id_key);
            std::optional<Hashtable> filtered;
            if ((game->flags & GameFlag::ExposeUserId) != 0 && requested.contains(user_id_key)) {
                filtered.emplace(requested);
                filtered->erase(user_id_key);
            }
            // Reading, applying and comparing all use this one table, because changed_keys matches
            // by position. The copy is made only when there is a user id to take out.
            const Hashtable& apply = filtered ? *filtered : requested;
            const auto read = [&](const Value& key) { return actor_property(*game, target, key); };
            const auto before = read_keys(apply, read);
            applied = game->set_actor_properties(target, apply);
            changed = changed_keys(apply, before, read);
        }
    } else if (expected == nullptr || game->check_expected_properties(*expected)) {
        // `read` refers to this variable, so assigning a fresh table to it after the change makes
        // the same reader return the new values of the byte keys. Without the second assignment a
        // change to them would go unnoticed.
        auto well_known = game->game_properties(true);
        const auto read = [&](const Value& key) { return room_property(*game, well_known, key); };
        const auto before = read_keys(requested, read);
        game->set_properties(requested);
        well_known = game->game_properties(true);
        changed = changed_keys(requested, before, read);
        applied = true;
    }

    if (!applied) {
        // For the room the single way to get here is a failed check of the expected values. For an
        // actor a missing target is told apart from the other failures, which are answered without
        // a text.
        if (target == 0) {
            answer(request.opcode, bad_request_code, "Expected properties do not match");
            return;
        }
        if (game->find_actor(target) == nullptr) {
            answer(request.opcode, bad_request_code, "Given actor does not exist");
            return;
        }
        answer(request.opcode, bad_request_code, {});
        game->check_footprint_limits(*peer->logger);
        return;
    }
    answer(request.opcode, 0, {});
    // Only what took effect goes out, so every copy of the room stays what the room holds.
    if (model.get<keys::RoutingAndEvents::Broadcast>() && !changed.empty()) {
        auto notice = Event::properties_changed(*game, actor->actor_id, changed, target);
        game->broadcast_event(notice);
    }
    // May close, hide and empty the room: nothing is touched after it.
    game->check_footprint_limits(*peer->logger);
}

// Updates which interest groups the actor is in. Success is not answered, and nobody else is told.
void GameServerHandler::change_groups(const OperationRequestMessage& request,
                                      const tavix::rudp::RudpCommandHeader& header) {
    if (!require_joined(request, header, true)) {
        return;
    }
    const auto parsed = models::ChangeGroupsModel::parse(request);
    if (!parsed) {
        SendResponse(parsed.error());
        return;
    }
    const auto& model = *parsed;
    auto& groups = actor->interest_groups;
    // Removal comes first, so a group named in both lists ends up joined. A missing list changes
    // nothing, while an empty one means all groups: an empty Remove with Add [3, 7] leaves exactly
    // 3 and 7.
    if (const auto* remove = model.get<keys::RoutingAndEvents::Remove>()) {
        if (remove->empty()) {
            groups.reset();
        }
        for (const auto g : *remove) {
            groups.reset(g);
        }
    }
    if (const auto* add = model.get<keys::RoutingAndEvents::Add>()) {
        if (add->empty()) {
            groups.set();
        }
        for (const auto g : *add) {
            groups.set(g);
        }
    }
}

}  // namespace server
