/*
 * Runs a room: admission and leaving, property tables, event delivery, footprint limits, and
 * notices to the lobby and to linked processes. Admission is split into check_join, make_peer and
 * add_peer, and the last repeats tests whose outcome may have changed since the first. Joining,
 * leaving, closing and changes to some built-in properties end in publish_update, which tells the
 * lobby about a visible room and then any IPC links. Actors hold their connections weakly, so a
 * connection must be locked before use and may be gone. Events keep their serialized bytes per
 * codec, which broadcasts, replays and footprint measuring share.
 */
#include "tavix/server/game.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "app.hpp"
#include "lobby.hpp"
#include "logger.hpp"
#include "peer.hpp"
#include "server_addresses.hpp"
#include "server_manager.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace server {

namespace {

using tavix::ser::Hashtable;
using tavix::ser::Value;
namespace vi = tavix::ser::value_index;

// Actor numbers run from 1 to 254; make_peer wraps back to 1 after the last, and 0 stands for an
// actor without a number.
constexpr std::int32_t max_actor_number = 254;

// Built-in property codes have to be byte Values: set_properties recognises them by that type, and
// an integer 255 would be taken for a custom key.
Value byte_value(std::uint8_t b) {
    return Value(static_cast<unsigned char>(b));
}

// A Value that owns its top-level object: a property stored in a room must not refer into the
// request it came with.
Value owned_copy(const Value& value) {
    // A Value that owns its object is copied as it is; one that merely refers to an object is
    // rebuilt from what it refers to.
    if (value.owns()) {
        return value;
    }
    return value.visit([](const auto& object) { return Value(object); });
}

// An actor's user id, when its connection is alive and authenticated.
const std::string* live_user_id(const GamePeer& actor, std::shared_ptr<Peer>& holder) {
    // The returned pointer leads into the connection's persistent record, so it may be used as
    // long as `holder` is left alone. Another call with the same holder releases the earlier
    // connection.
    holder = actor.peer.lock();
    if (!holder || !holder->persistent) {
        return nullptr;
    }
    return &holder->persistent->user_id;
}

// Actors whose connection has died are passed over, so a user who lost the link does not block
// their own return. One holder serves the whole scan because each comparison is finished before
// the next call replaces it.
bool has_live_user(const std::list<GamePeer>& peers, std::string_view user_id) {
    std::shared_ptr<Peer> holder;
    return std::any_of(peers.begin(), peers.end(), [&](const GamePeer& actor) {
        const auto* id = live_user_id(actor, holder);
        return id != nullptr && *id == user_id;
    });
}

// Applies a property table to `target` by the rules room and actor tables share: a null erases
// only with NullRemovesProperty, anything else is stored.
void apply_custom(Hashtable& target, const Value& key, const Value& value, bool null_removes) {
    if (value.index() == vi::null) {
        if (null_removes) {
            target.erase(key);
        }
        // Without the flag a null is dropped and the old value stays.
        return;
    }
    // The key is copied for the same reason as the value: it too may refer into the request.
    target.insert_or_assign(owned_copy(key), owned_copy(value));
}

// The custom-property test of compare-and-set: an absent key counts as null only with
// NullRemovesProperty.
bool expected_entry_holds(const Hashtable& table, const Value& key, const Value& expected,
                          bool null_removes) {
    // A present key is compared by value, null included. For an absent key "hp" and an expected
    // null, the result is true with the flag and false without it.
    const auto it = table.find(key);
    if (it != table.end()) {
        return it->second == expected;
    }
    return expected.index() == vi::null && null_removes;
}

}  // namespace

// ---- identities ----

void LobbyKey::write_identity(tavix::ser::Dictionary& parameters) const {
    // A key without an application writes nothing, leaving the parameters as they were.
    if (app_id.empty()) {
        return;
    }
    // The key holds views, so strings are built here to let the parameters outlive the texts
    // behind it.
    parameters[213] = Value(std::string(lobby_name));
    parameters[212] = byte_value(lobby_type);
    parameters[224] = Value(std::string(app_id));
    parameters[220] = Value(std::string(app_version));
}

// Reverses write_identity. Absent entries leave an empty lobby name and type 0. The lobby name is
// a view into `parameters`, so the key must not outlive them unless rebase_views gives it storage
// of its own.
LobbyKey LobbyKey::from_parameters(const tavix::ser::Dictionary& parameters) {
    const auto app = App::key_from_parameters(parameters);
    LobbyKey key{app.first, app.second, {}, 0};
    for (const auto& [k, v] : parameters) {
        if (k == 213) {
            key.lobby_name = v.get<vi::string>();
        } else if (k == 212) {
            key.lobby_type = v.get<vi::byte>();
        }
    }
    return key;
}

// The game's id and address go in together, and just when both ids are set; the lobby part then
// applies its own test of the application id.
void GameKey::write_identity(tavix::ser::Dictionary& parameters) const {
    if (!app_id.empty() && !game_id.empty()) {
        parameters[255] = Value(std::string(game_id));
        parameters[230] = Value(std::string(game_server_address));
    }
    lobby_key().write_identity(parameters);
}

// Takes the lobby part first and adds 255 and 230. The game id and the address are views into
// `parameters`, like the lobby name.
GameKey GameKey::from_parameters(const tavix::ser::Dictionary& parameters) {
    const auto lobby = LobbyKey::from_parameters(parameters);
    GameKey key{lobby.app_id, lobby.app_version, lobby.lobby_name, lobby.lobby_type, {}, {}};
    for (const auto& [k, v] : parameters) {
        if (k == 255) {
            key.game_id = v.get<vi::string>();
        } else if (k == 230) {
            key.game_server_address = v.get<vi::string>();
        }
    }
    return key;
}

// Gathers the five texts in one buffer owned by the caller, so that the key no longer depends on
// where they came from. "ab", "" and "x" as the first three give offsets 0, 2 and 2 in a buffer
// starting "abx". Leave `storage` in place and unchanged afterwards: a short std::string may keep
// its characters inside the object, and moving it would break the views.
void rebase_views(GameKey& key, std::string& storage) {
    // Empty views point here instead of into `storage`, which gives them a non-null address that
    // does not depend on the buffer.
    static const char empty_text[] = "";
    std::string_view* views[] = {&key.app_id, &key.app_version, &key.lobby_name, &key.game_id,
                                 &key.game_server_address};
    std::size_t total = 0;
    for (const auto* view : views) {
        total += view->size();
    }
    // A fresh buffer: the views may point into `storage` itself (a key rebased before), which
    // must stay intact until every text has been copied out of it.
    std::string fresh;
    fresh.reserve(total);
    // Offsets are kept instead of pointers because the swap may move the characters of a short
    // string to another address.
    std::size_t offsets[5] = {};
    for (std::size_t i = 0; i < 5; ++i) {
        offsets[i] = fresh.size();
        fresh.append(*views[i]);
    }
    // From here on the old views are read for their sizes alone; their pointers may no longer
    // match the text.
    storage.swap(fresh);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto size = views[i]->size();
        *views[i] =
            size == 0 ? std::string_view(empty_text, 0) : std::string_view(storage.data() + offsets[i], size);
    }
}

// ---- the room ----

Game::Game(std::shared_ptr<Lobby> owner, std::string game_id, std::string_view address)
    : lobby(std::move(owner)), id(std::move(game_id)) {
    // The manager is reached through `lobby`, which the initialiser list has already set.
    auto& manager = server_manager();
    server_address = resolve_static_address(manager.servers, address, *manager.logger);
}

Game::~Game() {
    auto& manager = server_manager();
    // Members still exist while the destructor body runs, so the identity can be written. Do not
    // call publish_update from here: it uses shared_from_this, which throws once the last owner is
    // gone.
    announce_removed();
    manager.logger->info("Game '{}' in app '{}' is being deleted", id, app().id);
}

ServerManager& Game::server_manager() const {
    return lobby->app->server;
}

App& Game::app() const {
    return *lobby->app;
}

// The key borrows the id and address held by this room, so it must not outlive the room without
// rebase_views.
GameKey Game::key() const {
    const auto lobby_key = lobby->key();
    return {lobby_key.app_id, lobby_key.app_version, lobby_key.lobby_name, lobby_key.lobby_type, id,
            server_address};
}

// Lobby name, lobby type and server address are not compared: a key that differs in those still
// names this room.
bool Game::matches_key(const GameKey& other) const {
    const auto& a = app();
    return other.game_id == id && other.app_id == a.id && other.app_version == a.version;
}

void Game::write_identity(tavix::ser::Dictionary& parameters) const {
    parameters[255] = Value(id);
    parameters[230] = Value(std::string(server_address));
    lobby->write_identity(parameters);
}

// Tests run in a fixed order, and the first to fail decides the code the joiner gets. Nothing is
// changed or set aside, so a positive answer holds just for the present state.
JoinCheck Game::check_join(std::string_view user_id) const {
    if (!created) {
        return {GameReturnCode::GameDoesNotExist, "Game does not exist"};
    }
    if (!is_open || closed) {
        return {GameReturnCode::GameClosed, "Game is closed"};
    }
    // The room's own maximum may be unset (0); the App's limit and the actor-number bound hold
    // regardless, or an unset maximum would admit joiners who then get no actor number.
    const std::size_t n = peers.size() + remote_player_count + (expected_users.contains(user_id) ? 0 : 1);
    // Places held for expected users count as taken. With 2 actors, 1 remote player and 1 expected
    // user, a stranger gives n = 4 and t = 5, which a maximum of 4 refuses; the expected user
    // gives n = 3 and t = 4 and gets in.
    const std::size_t t = n + expected_users.size();
    if (max_players != 0 && t > max_players) {
        return {GameReturnCode::GameFull, "Game is full"};
    }
    const auto per_game = app().settings.max_peers_per_game;
    if (per_game != 0 && t > per_game) {
        return {GameReturnCode::GameFull, "Game is full"};
    }
    // For a joiner who is not expected, n includes them: with 253 present n is 254 and passes,
    // with 254 present it is 255 and is refused, as there are 254 numbers.
    if (n >= 255) {
        return {GameReturnCode::ActorNumbersFull, "Game is full"};
    }
    if ((flags & GameFlag::CheckUserOnJoin) != 0 && has_live_user(peers, user_id)) {
        return {GameReturnCode::AlreadyJoined, "Game already joined"};
    }
    return {0, ""};
}

// Prepares an actor without storing it. With no authenticated connection, or with no number free,
// the actor comes back with number 0 and an empty connection, which add_peer then refuses.
GamePeer Game::make_peer(const std::shared_ptr<Peer>& connection) {
    GamePeer actor;
    actor.interest_groups.set(0);
    if (!connection || !connection->persistent) {
        return actor;
    }
    // Every number, the last one given included, is tried once: a room whose only free number
    // is the last one given still admits, and a full room ends the search.
    std::int32_t candidate = last_actor_number;
    for (std::int32_t tried = 0; tried < max_actor_number; ++tried) {
        // Continues after the last number given: 7 leads to 8, 254 leads to 1, and the starting
        // value 0 leads to 1. Moving onward puts off the reuse of a number that has just been
        // freed.
        candidate = (candidate >= max_actor_number || candidate < 0) ? 1 : candidate + 1;
        if (find_actor(candidate) == nullptr) {
            // Recorded even if the actor is never added, so the next call starts from the
            // following number.
            last_actor_number = candidate;
            actor.actor_id = candidate;
            actor.peer = connection;
            break;
        }
    }
    if (actor.actor_id != 0 && has_flag(GameFlag::ExposeUserId)) {
        actor.props.insert_or_assign(byte_value(253), Value(connection->persistent->user_id));
    }
    return actor;
}

// Returns null when the actor was not stored. On success the pointer refers to a std::list
// element, which stays put while other actors come and go, until this actor is removed itself.
GamePeer* Game::add_peer(GamePeer actor) {
    auto connection = actor.peer.lock();
    if (!connection) {
        return nullptr;
    }
    if (find_actor(actor.actor_id) != nullptr) {
        return nullptr;
    }
    auto* record = connection->persistent.get();
    // This test has to precede push_back, or the newcomer would be found as its own duplicate.
    if (has_flag(GameFlag::CheckUserOnJoin) && record != nullptr && has_live_user(peers, record->user_id)) {
        return nullptr;
    }
    peers.push_back(std::move(actor));
    GamePeer* stored = &peers.back();
    if (record != nullptr) {
        // The user now counts among `peers`; leaving the name among the expected users would make
        // check_join count the place twice.
        expected_users.erase(record->user_id);
        // A reservation that points to a different room is left alone.
        if (record->reservation.lock().get() == this) {
            record->reservation.reset();
        }
    }
    publish_update();
    return stored;
}

// Returns true if the connection belonged to an actor with a number. Actors whose connections have
// died are dropped in the same pass, whatever the result.
bool Game::remove_peer(const Peer* connection) {
    if (connection == nullptr || peers.empty()) {
        return false;
    }
    std::int32_t leaving = 0;
    // One pass does what restarting at the front after each erase would: every dead connection
    // and the leaving actor go.
    for (auto it = peers.begin(); it != peers.end();) {
        const auto live = it->peer.lock();
        if (!live) {
            it = peers.erase(it);
            continue;
        }
        if (live.get() == connection) {
            leaving = it->actor_id;
            if (leaving != 0 && has_flag(GameFlag::RemoveEventsOnLeave)) {
                // Events from the server carry sender 0 and survive, since the leaving number is
                // not 0 here.
                std::erase_if(events, [leaving](const Event& e) { return e.sender == leaving; });
            }
            // erase already yields the next element; `continue` keeps the increment below from
            // skipping it.
            it = peers.erase(it);
            continue;
        }
        ++it;
    }
    if (leaving == 0) {
        return false;
    }
    publish_update();
    if (!peers.empty()) {
        if (leaving == master_client_id) {
            // add_peer appends at the back, so the front is the longest-staying actor left. The
            // role moves just when its holder leaves.
            master_client_id = peers.front().actor_id;
        }
    } else if (empty_room_ttl > 0 && !closed) {
        // The callback does nothing; what matters is its captured pointer, which keeps the empty
        // room alive until the scheduler lets the task go. With a lifetime of 0 or a closed room,
        // no such hold is taken.
        server_manager().schedule(static_cast<std::uint32_t>(empty_room_ttl), [self = shared_from_this()] {});
    }
    return true;
}

GamePeer* Game::find_actor(std::int32_t actor_number) {
    for (auto& actor : peers) {
        if (actor.actor_id == actor_number) {
            return &actor;
        }
    }
    return nullptr;
}

const GamePeer* Game::find_actor(std::int32_t actor_number) const {
    // The const_cast is sound because the other overload does not modify the room, and the result
    // becomes const again on return.
    return const_cast<Game*>(this)->find_actor(actor_number);
}

// Pass a connection that exists: an actor whose connection has died locks to null and would match
// a null argument.
GamePeer* Game::find_peer(const Peer* connection) {
    for (auto& actor : peers) {
        const auto live = actor.peer.lock();
        if (live.get() == connection) {
            return &actor;
        }
    }
    return nullptr;
}

void Game::reserve(PeerPersistent& record) {
    // A user holds one reservation at a time. The old one must end before the record is pointed at
    // this room, as the link to the earlier room would be lost. Reserving the same room again
    // skips this step.
    if (auto previous = record.reservation.lock(); previous && previous.get() != this) {
        record.end_reservation();
    }
    expected_users.insert(record.user_id);
    record.reservation = weak_from_this();
}

void Game::notify_removed() {
    lobby->notify_remove(this);
}

// Shuts the room but keeps its actors connected. `closed` is set along with `is_open` so that a
// later property change cannot reopen the room. State is changed first and announced afterwards,
// so listings and actors are told of the finished result.
void Game::close() {
    is_open = false;
    closed = true;
    events.clear();
    expected_users.clear();
    // Custom properties shown in the lobby are kept, so the room's listing still has its entries.
    // Entries under keys that are not strings, or not listed, are erased.
    std::erase_if(properties, [this](const auto& entry) {
        // The `template` keyword is needed because `entry` is a generic lambda parameter, so its
        // type is not known when this is parsed.
        const auto* name = entry.first.template get_if<vi::string>();
        return name == nullptr || std::find(lobby_property_keys.begin(), lobby_property_keys.end(), *name) ==
                                      lobby_property_keys.end();
    });
    for (auto& actor : peers) {
        actor.props.clear();
    }
    publish_update();
    announce_closed();
}

void Game::hide_close_and_kick() {
    // Kicked handlers may drop their hold on the room inside the disconnect; the room must last
    // until this returns.
    const auto self = shared_from_this();
    // Hide before closing: close calls publish_update, which would hand a room that is still
    // visible to the lobby again after its removal.
    if (is_visible) {
        is_visible = false;
        notify_removed();
    }
    close();
    // Collected first because a disconnect may lead back to remove_peer, which erases from `peers`
    // and would upset a loop over it. The strong pointers also keep the connections alive until
    // all have been told.
    std::vector<std::shared_ptr<Peer>> connections;
    connections.reserve(peers.size());
    for (const auto& actor : peers) {
        if (auto live = actor.peer.lock()) {
            connections.push_back(std::move(live));
        }
    }
    for (const auto& connection : connections) {
        connection->disconnect();
    }
}

void Game::publish_update() {
    // A link that fails while it is told drops the rooms it announced, this one perhaps.
    const auto self = shared_from_this();
    // The lobby is skipped for a hidden room, but the links are still told, and the table they get
    // carries the visibility.
    if (is_visible) {
        lobby->notify_update(self);
    }
    announce_update();
}

tavix::ser::Hashtable Game::sync_properties() const {
    // The listing's properties, plus what a mirror needs to list the room as its source does: the
    // lobby-listed key names and the visibility.
    auto table = lobby_properties();
    table.insert_or_assign(byte_value(GameProperty::LobbyPropertyKeys), Value(lobby_property_keys));
    table.insert_or_assign(byte_value(GameProperty::IsVisible), Value(is_visible));
    return table;
}

void Game::announce_update() {
    auto& manager = server_manager();
    // Leaves before the property table is copied, which would be wasted work without a link.
    if (!manager.has_ipc_links()) {
        return;
    }
    tavix::ser::Message message;
    auto& event = message.emplace<tavix::ser::message_kind::event>();
    event.code = IpcGameEvent::GameUpdate;
    write_identity(event.parameters);
    event.parameters[248] = Value(std::make_shared<Hashtable>(sync_properties()));
    manager.broadcast_ipc(message, true, true);
}

void Game::announce_removed() {
    auto& manager = server_manager();
    // A process that ends says nothing of the rooms it held: its links close, and the other side
    // drops what they announced. A mirror's end here must not remove the room at its source.
    if (!manager.has_ipc_links() || manager.tearing_down()) {
        return;
    }
    tavix::ser::Message message;
    auto& event = message.emplace<tavix::ser::message_kind::event>();
    event.code = IpcGameEvent::GameRemoved;
    // A removal carries the identity alone, without the property table 248 that an update has.
    write_identity(event.parameters);
    manager.broadcast_ipc(message, true, true);
}

void Game::announce_closed() {
    // Tells the actors with the same event a property change uses, its table under 251 holding
    // just IsOpen = false. The group All includes every actor, whoever caused the closing.
    Event event;
    event.code = GameEventCode::PropertiesChanged;
    event.sender = 0;
    event.delivery = 1;
    event.channel = 0;
    event.receivers = tavix::ReceiverGroup::All;
    event.parameters[251] =
        Value(std::make_shared<Hashtable>(Hashtable{{byte_value(GameProperty::IsOpen), Value(false)}}));
    broadcast_event(event);
}

// ---- events ----

Event Event::properties_changed(const Game& game, std::int32_t sender, const Hashtable& changed,
                                std::int32_t target_actor) {
    // `changed` is copied into a table of the event's own, so the event can be kept or sent after
    // the request is gone. With EchoPropertyChanges the sender gets the event back; without it the
    // others alone do.
    Event event;
    event.code = GameEventCode::PropertiesChanged;
    event.sender = sender;
    event.delivery = 1;
    event.channel = 0;
    event.receivers = (game.flags & GameFlag::EchoPropertyChanges) != 0 ? tavix::ReceiverGroup::All
                                                                        : tavix::ReceiverGroup::Others;
    // Target 0 means the room's own properties changed; another number is sent as 253 to name the
    // actor whose table it was.
    if (target_actor != 0) {
        event.parameters[253] = Value(target_actor);
    }
    event.parameters[251] = Value(std::make_shared<Hashtable>(changed));
    return event;
}

namespace {

tavix::ser::Result<std::vector<std::uint8_t>> serialize_event(const Event& event,
                                                              const tavix::ser::IProtocol& codec) {
    tavix::ser::Message message;
    auto& body = message.emplace<tavix::ser::message_kind::event>();
    body.code = event.code;
    // References: the message is serialized at once, while the event holds what they point at.
    for (const auto& [key, value] : event.parameters) {
        body.parameters[key] = Value::ref(value);
    }
    // Written after the copied parameters, so the real sender replaces a 254 found among them.
    // Non-null data replaces a 245 in the same way.
    body.parameters[254] = Value(event.sender);
    if (event.data.index() != vi::null) {
        body.parameters[245] = Value::ref(event.data);
    }
    return codec.serialize_message(message);
}

}  // namespace

// Sets one of `out.bytes` and `out.error`. For an index within the cache, the first outcome for a
// codec is kept, success or failure, so changes made to the event afterwards do not reach later
// receivers using that codec. The pointers lead into the event or into `out` itself: both must
// stay in place while they are used.
void Event::serialize(const tavix::ser::IProtocol& codec, Serialized& out) {
    const auto index = codec.protocol_type();
    if (index >= cache_count) {
        make_logger("Event::get_cached_data")
            ->warn(
                "Trying to use protocol index {}, but maximum cache index is {}! THIS IS A BUG IN TAVIX "
                "SERVER, "
                "PLEASE REPORT!",
                index, cache_count - 1);
        // Without a cache slot the event is serialized anew on each call, and a failure counts as
        // the first each time.
        auto bytes = serialize_event(*this, codec);
        if (bytes) {
            out.uncached = std::move(*bytes);
            out.bytes = &out.uncached;
        } else {
            out.uncached_error = std::move(bytes.error());
            out.error = &*out.uncached_error;
            out.first_failure = true;
        }
        return;
    }
    // Empty bytes mean that this codec has not yet produced a result.
    if (!cached_data[index].empty()) {
        out.bytes = &cached_data[index];
        return;
    }
    if (cached_error[index]) {
        out.error = &*cached_error[index];
        return;
    }
    auto bytes = serialize_event(*this, codec);
    if (bytes) {
        cached_data[index] = std::move(*bytes);
        out.bytes = &cached_data[index];
        return;
    }
    cached_error[index] = std::move(bytes.error());
    out.error = &*cached_error[index];
    // Set just when the failure is fresh. Later calls return from the cached error above without
    // it, which keeps deliver from logging once per receiver.
    out.first_failure = true;
}

tavix::ser::Result<std::vector<std::uint8_t>> Event::get_cached_data(Event& event,
                                                                     const tavix::ser::IProtocol& codec) {
    Serialized out;
    event.serialize(codec, out);
    if (out.bytes != nullptr) {
        return *out.bytes;
    }
    // One of the two pointers is set, so the error can be dereferenced once `bytes` is null.
    return tl::unexpected(*out.error);
}

namespace {

// Sends the event's bytes for the connection's codec; a codec's failure is logged once per event,
// on the first receiver's logger.
bool deliver(Event& event, Peer& connection, const char* failure_text) {
    // A true result means the bytes were handed to the connection, not that they arrived.
    Event::Serialized out;
    event.serialize(*connection.protocol, out);
    if (out.bytes != nullptr) {
        // A delivery value above 3 is sent as 0; 3 and below pass unchanged.
        connection.send(*out.bytes, {event.channel, tavix::rudp::to_delivery(static_cast<std::uint8_t>(
                                                        event.delivery > 3 ? 0 : event.delivery))});
        return true;
    }
    if (out.first_failure) {
        // fmt::runtime is needed because the format text arrives as a parameter and cannot be
        // checked at compile time. It must have one placeholder, for the error message.
        connection.logger->warn(fmt::runtime(failure_text), out.error->message);
    }
    return false;
}

}  // namespace

void Game::send_event(Event& event, const GamePeer& actor) {
    const auto connection = actor.peer.lock();
    if (!connection) {
        return;
    }
    deliver(event, *connection, "Failed to serialize event: {}");
}

// Resolves receivers from an explicit set of actors, the master client or a group, and filters
// them by interest group. An event without receivers is changed to Others, and that choice stays
// in the event.
void Game::broadcast_event(Event& event) {
    if (std::holds_alternative<std::monostate>(event.receivers)) {
        event.receivers = tavix::ReceiverGroup::Others;
    }
    const auto group = event.interest_group;
    auto selected = [group](const GamePeer& actor) {
        // Group 0 means no filter, so such an event passes whatever the actor subscribed to.
        return group == 0 || actor.interest_groups.test(group);
    };
    // An explicit set is followed literally: the sender gets the event if listed, and numbers no
    // longer in the room are skipped.
    if (const auto* actors = std::get_if<Event::ActorSet>(&event.receivers)) {
        for (const auto number : *actors) {
            if (const auto* actor = find_actor(number); actor != nullptr && selected(*actor)) {
                send_event(event, *actor);
            }
        }
        return;
    }
    // Unset receivers were replaced above and actor sets have returned, so a group is left here.
    const auto receivers = std::get<tavix::ReceiverGroup::Enum>(event.receivers);
    if (receivers == tavix::ReceiverGroup::MasterClient) {
        // The master client gets the event even when it is the sender.
        if (const auto* actor = find_actor(master_client_id); actor != nullptr && selected(*actor)) {
            send_event(event, *actor);
        }
        return;
    }
    const bool others = receivers != tavix::ReceiverGroup::All;
    for (const auto& actor : peers) {
        // An event with sender 0 reaches the whole selection even for Others, because actor
        // numbers start at 1.
        if ((others && actor.actor_id == event.sender) || !selected(actor)) {
            continue;
        }
        send_event(event, actor);
    }
}

// Replays the room's stored events to one actor in stored order, reusing bytes already made for
// its codec. Interest groups are not consulted. The result is false just when the connection is
// gone.
bool Game::flood_events(const GamePeer& actor) {
    const auto connection = actor.peer.lock();
    if (!connection) {
        return false;
    }
    std::size_t count = 0;
    for (auto& event : events) {
        // An actor is not sent what was stored under its own number; events with sender 0 are
        // replayed.
        if (event.sender != 0 && event.sender == actor.actor_id) {
            continue;
        }
        deliver(event, *connection, "Failed to serialize flooded event: {}");
        ++count;
    }
    connection->logger->info("Client successfully flooded with {} events", count);
    return true;
}

// ---- footprint ----

tavix::ser::Footprint Game::measure_footprint(tavix::ser::FootprintLimits limits) const {
    using tavix::ser::saturating_add;
    using tavix::ser::saturating_mul;
    // Adds up parts and gives up at the first one that crosses a limit, so a result marked as
    // exceeded is a partial sum, not the room's size. The helpers below return true when measuring
    // must stop.
    tavix::ser::Footprint total;
    auto over = [&] {
        // Strictly greater: a room that lands exactly on its limit still fits.
        if (total.bytes > limits.bytes || total.complexity > limits.complexity) {
            total.measurement_limit_exceeded = true;
        }
        return total.measurement_limit_exceeded;
    };
    auto add_bytes = [&](std::uint64_t bytes) {
        total.bytes = saturating_add(total.bytes, bytes);
        return over();
    };
    // The rest of the budget for a nested measure; never negative, since the sums are within it.
    auto remaining = [&] {
        return tavix::ser::FootprintLimits{limits.bytes - total.bytes, limits.complexity - total.complexity};
    };
    auto add_measure = [&](const tavix::ser::Footprint& part) {
        total.bytes = saturating_add(total.bytes, part.bytes);
        total.complexity = saturating_add(total.complexity, part.complexity);
        if (part.measurement_limit_exceeded) {
            total.measurement_limit_exceeded = true;
        }
        return over();
    };

    // The key list is charged by capacity, not length. An id of 10 characters and a capacity of 4
    // give 10 + 24 * 4 = 106; the characters of the names are added further down.
    if (add_bytes(saturating_add(id.size(), saturating_mul(24, lobby_property_keys.capacity())))) {
        return total;
    }
    for (const auto& user : expected_users) {
        // A user id of 3 characters adds 27.
        if (add_bytes(user.size() + 24)) {
            return total;
        }
    }
    for (const auto& name : lobby_property_keys) {
        if (add_bytes(name.size())) {
            return total;
        }
    }
    if (!properties.empty() && add_measure(tavix::ser::measure_footprint(properties, remaining()))) {
        return total;
    }
    for (const auto& actor : peers) {
        if (!actor.props.empty() && add_measure(tavix::ser::measure_footprint(actor.props, remaining()))) {
            return total;
        }
    }
    if (add_bytes(saturating_mul(cached_event_bytes, events.size()))) {
        return total;
    }
    for (const auto& event : events) {
        bool any_cache = false;
        for (const auto& bytes : event.cached_data) {
            if (bytes.empty()) {
                continue;
            }
            any_cache = true;
            if (add_bytes(bytes.size())) {
                return total;
            }
        }
        // Raw data is measured just while no codec has cached bytes. Once some exist they stand
        // for the event, and counting both would charge the payload twice.
        if (!any_cache && event.data.index() != vi::null &&
            add_measure(tavix::ser::measure_footprint(event.data, remaining()))) {
            return total;
        }
    }
    return total;
}

void Game::check_footprint_limits(spdlog::logger& logger) {
    // The limits take effect once per room; later calls end here.
    if (footprint_exceeded) {
        return;
    }
    const auto& settings = app().settings;
    if (settings.max_room_footprint_bytes == 0 && settings.max_room_footprint_complexity == 0) {
        return;
    }
    auto limit = [](std::uint64_t value) {
        return value == 0 ? std::numeric_limits<std::uint64_t>::max() : value;
    };
    const auto measured = measure_footprint(
        {limit(settings.max_room_footprint_bytes), limit(settings.max_room_footprint_complexity)});
    if (!measured.measurement_limit_exceeded) {
        return;
    }
    // The notice and the kick may drop the last other holder of the room (a kicked client's
    // handler): it must last until this returns.
    const auto self = shared_from_this();
    // Set before anything is sent or closed, so that a call arriving during the steps below
    // returns at once.
    footprint_exceeded = true;
    // The figures logged are the sums at the point where measuring stopped.
    logger.warn("Game '{}' exceeded room footprint limits (bytes={}, complexity={})", id, measured.bytes,
                measured.complexity);
    Event notice;
    notice.code = GameEventCode::FootprintExceeded;
    notice.sender = 0;
    notice.delivery = 1;
    notice.channel = 0;
    notice.receivers = tavix::ReceiverGroup::All;
    notice.parameters[218] = Value("Room closed because of exceeding footprint limits");
    // Sent while the actors are still connected, since the action below may disconnect them.
    broadcast_event(notice);
    // Action 2 hides the room and disconnects its actors; any other value closes it and leaves
    // them connected.
    if (settings.max_room_footprint_exceed_action == 2) {
        hide_close_and_kick();
    } else {
        close();
    }
}

// ---- properties ----

Hashtable Game::lobby_properties() const {
    // Builds what a lobby listing shows: three built-in values and the custom properties named in
    // lobby_property_keys.
    Hashtable table;
    table.emplace(byte_value(GameProperty::PlayerCount),
                  byte_value(static_cast<std::uint8_t>(peers.size() + remote_player_count)));
    table.emplace(byte_value(GameProperty::IsOpen), Value(is_open && !closed));
    table.emplace(byte_value(GameProperty::MaxPlayers), byte_value(max_players));
    for (const auto& name : lobby_property_keys) {
        const auto it = properties.find(Value(name));
        if (it != properties.end()) {
            // Listed names without a stored property are left out, and a name listed twice is
            // added once because emplace keeps the first.
            table.emplace(it->first, it->second);
        }
    }
    return table;
}

Hashtable Game::game_properties(bool well_known_only) const {
    // The full form starts from a copy of the custom table. The built-in values are assigned
    // afterwards, so they replace custom entries under the same keys.
    Hashtable table = well_known_only ? Hashtable{} : properties;
    table.insert_or_assign(byte_value(GameProperty::MaxPlayers), byte_value(max_players));
    table.insert_or_assign(byte_value(GameProperty::IsVisible), Value(is_visible));
    table.insert_or_assign(byte_value(GameProperty::IsOpen), Value(is_open && !closed));
    table.insert_or_assign(byte_value(GameProperty::PlayerTtl), Value(player_ttl));
    table.insert_or_assign(byte_value(GameProperty::EmptyRoomTtl), Value(empty_room_ttl));
    table.insert_or_assign(byte_value(GameProperty::MasterClientId), Value(master_client_id));
    table.insert_or_assign(byte_value(GameProperty::LobbyPropertyKeys), Value(lobby_property_keys));
    table.insert_or_assign(byte_value(GameProperty::PlayerCount),
                           byte_value(static_cast<std::uint8_t>(peers.size() + remote_player_count)));
    return table;
}

Hashtable Game::actor_properties() const {
    Hashtable table;
    for (const auto& actor : peers) {
        // The table is keyed by the actor number as an integer. Properties are copied, so later
        // changes in the room do not alter a table already handed out.
        table.insert_or_assign(Value(actor.actor_id), Value(std::make_shared<Hashtable>(actor.props)));
    }
    return table;
}

// Applies a mixed table: byte keys are built-in codes, other keys are custom properties. A
// built-in value of the wrong type and an unknown code are ignored without an error. Notices wait
// until the loop ends, so a table that changes several listed fields causes one update that shows
// them all.
void Game::set_properties(const Hashtable& table) {
    const bool null_removes = has_flag(GameFlag::NullRemovesProperty);
    bool became_hidden = false;
    bool publish = false;
    for (const auto& [key, value] : table) {
        if (const auto* code = key.get_if<vi::byte>()) {
            switch (*code) {
                case GameProperty::EmptyRoomTtl:
                    if (const auto* v = value.get_if<vi::int32>()) {
                        empty_room_ttl = *v;
                    }
                    break;
                case GameProperty::PlayerTtl:
                    if (const auto* v = value.get_if<vi::int32>()) {
                        player_ttl = *v;
                    }
                    break;
                case GameProperty::MasterClientId:
                    // Takes effect just where the application's settings allow clients to change
                    // the master.
                    if (const auto* v = value.get_if<vi::int32>(); v && app().settings.allow_change_master) {
                        master_client_id = *v;
                    }
                    break;
                case GameProperty::LobbyPropertyKeys:
                    if (const auto* v = value.get_if<vi::string_array>(); v && !frozen()) {
                        lobby_property_keys = *v;
                        publish = true;
                    }
                    break;
                case GameProperty::IsOpen:
                    // A closed room ignores this, so it cannot be opened again.
                    if (const auto* v = value.get_if<vi::boolean>(); v && !closed) {
                        is_open = *v;
                        publish = true;
                    }
                    break;
                case GameProperty::IsVisible:
                    if (const auto* v = value.get_if<vi::boolean>()) {
                        // Compared before the assignment below, which overwrites the old state.
                        // Setting false on a room already hidden is no transition and causes no
                        // second removal.
                        if (is_visible && !*v) {
                            became_hidden = true;
                        }
                        // Mirrors and listings follow a visibility change like one of 250, 253
                        // or 255: a hidden room must not stay listed elsewhere.
                        publish = publish || is_visible != *v;
                        is_visible = *v;
                    }
                    break;
                case GameProperty::MaxPlayers:
                    if (const auto* v = value.get_if<vi::byte>()) {
                        max_players = *v;
                        publish = true;
                    }
                    break;
                default:
                    break;
            }
            continue;
        }
        // A frozen room drops custom changes, while most built-in fields above can still be set.
        if (!frozen()) {
            apply_custom(properties, key, value, null_removes);
        }
    }
    // publish_update skips the lobby for a hidden room, so the removal is told separately. Hiding
    // a visible room thus removes it from the lobby here, and the update below takes the new
    // visibility to the links.
    if (became_hidden) {
        notify_removed();
    }
    if (publish) {
        publish_update();
    }
}

// False means there is no such actor. A frozen room answers true although nothing is stored.
// Unlike in set_properties, byte keys have no special meaning here and are stored like other keys.
bool Game::set_actor_properties(std::int32_t actor_number, const Hashtable& table) {
    auto* actor = find_actor(actor_number);
    if (actor == nullptr) {
        return false;
    }
    if (frozen()) {
        return true;
    }
    const bool null_removes = has_flag(GameFlag::NullRemovesProperty);
    for (const auto& [key, value] : table) {
        apply_custom(actor->props, key, value, null_removes);
    }
    return true;
}

// The test half of compare-and-set: the first entry that differs from the room ends it with false,
// and an empty table holds. It changes nothing, so the caller applies the new values separately.
bool Game::check_expected_properties(const Hashtable& expected) const {
    if (frozen()) {
        return true;
    }
    const bool null_removes = has_flag(GameFlag::NullRemovesProperty);
    for (const auto& [key, value] : expected) {
        if (const auto* code = key.get_if<vi::byte>()) {
            bool holds = true;
            switch (*code) {
                case GameProperty::MaxPlayers:
                    // The type is tested first because get needs the matching alternative. An
                    // expected integer 4 does not hold against a maximum of 4, which is a byte.
                    holds = value.index() == vi::byte && value.get<vi::byte>() == max_players;
                    break;
                case GameProperty::IsVisible:
                    holds = value.index() == vi::boolean && value.get<vi::boolean>() == is_visible;
                    break;
                case GameProperty::IsOpen:
                    holds = value.index() == vi::boolean && value.get<vi::boolean>() == is_open;
                    break;
                case GameProperty::PlayerTtl:
                    holds = value.index() == vi::int32 && value.get<vi::int32>() == player_ttl;
                    break;
                case GameProperty::EmptyRoomTtl:
                    holds = value.index() == vi::int32 && value.get<vi::int32>() == empty_room_ttl;
                    break;
                case GameProperty::MasterClientId:
                    holds = value.index() == vi::int32 && value.get<vi::int32>() == master_client_id;
                    break;
                case GameProperty::LobbyPropertyKeys:
                    holds = value.index() == vi::string_array &&
                            value.get<vi::string_array>() == lobby_property_keys;
                    break;
                default:
                    // Codes without a field of their own are looked up in the custom table, where
                    // an absent one follows the null rule.
                    holds = expected_entry_holds(properties, key, value, null_removes);
                    break;
            }
            if (!holds) {
                return false;
            }
            continue;
        }
        if (!expected_entry_holds(properties, key, value, null_removes)) {
            return false;
        }
    }
    return true;
}

bool Game::check_expected_actor_properties(std::int32_t actor_number, const Hashtable& expected) const {
    const auto* actor = find_actor(actor_number);
    // A missing actor fails even an empty expectation, and this is tested before the frozen case,
    // in the same order as in set_actor_properties.
    if (actor == nullptr) {
        return false;
    }
    if (frozen()) {
        return true;
    }
    const bool null_removes = has_flag(GameFlag::NullRemovesProperty);
    return std::all_of(expected.begin(), expected.end(), [&](const auto& entry) {
        return expected_entry_holds(actor->props, entry.first, entry.second, null_removes);
    });
}

// Tests a property table against a filter. An empty filter matches any value, even one that is not
// a table. Otherwise each expected key must be present with an equal value; unlike in
// compare-and-set, an expected null does not match an absent key.
bool matches_expected_values(const Value& value, const Hashtable& expected) {
    if (expected.empty()) {
        return true;
    }
    const auto* table = value.get_if<vi::hashtable>();
    if (table == nullptr || !*table) {
        return false;
    }
    return std::all_of(expected.begin(), expected.end(), [&](const auto& entry) {
        const auto it = (*table)->find(entry.first);
        return it != (*table)->end() && it->second == entry.second;
    });
}

}  // namespace server
