#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <spdlog/logger.h>

#include "serialization/error.hpp"
#include "serialization/footprint.hpp"
#include "serialization/protocol.hpp"
#include "serialization/value.hpp"
#include "tavix/server/enumerations.hpp"

namespace server {

class App;
class Game;
class Lobby;
class Peer;
struct PeerPersistent;
class ServerManager;

// The identity of a lobby, held as views into texts owned elsewhere.
struct LobbyKey {
    std::string_view app_id;
    std::string_view app_version;
    std::string_view lobby_name;
    std::uint8_t lobby_type = 0;

    // 213, 212, 224, 220 as Values that own their texts; nothing when the app id is empty.
    void write_identity(tavix::ser::Dictionary& parameters) const;
    // The views point into `parameters`, which must outlive the key. A key of the wrong type throws
    // std::bad_variant_access.
    static LobbyKey from_parameters(const tavix::ser::Dictionary& parameters);
};

// The identity of a room: its lobby's identity, then the room id and the game server holding it.
struct GameKey {
    std::string_view app_id;
    std::string_view app_version;
    std::string_view lobby_name;
    std::uint8_t lobby_type = 0;
    std::string_view game_id;
    std::string_view game_server_address;

    LobbyKey lobby_key() const { return {app_id, app_version, lobby_name, lobby_type}; }

    // 255 and 230 when app id and game id are set, then the lobby identity when the app id is set.
    void write_identity(tavix::ser::Dictionary& parameters) const;
    // Reads 224, 220, 213, 212, 255 and 230; absent keys stay empty. Throws std::bad_variant_access
    // for a key of the wrong type. The views point into `parameters`.
    static GameKey from_parameters(const tavix::ser::Dictionary& parameters);
};

// Copies the five texts of `key` into `storage` and points the views at the copies, so the key
// outlives what it was read from. `storage` must not change while the key is in use.
void rebase_views(GameKey& key, std::string& storage);

// The one-byte flags of a room.
namespace GameFlag {
inline constexpr std::uint8_t CheckUserOnJoin = 0x01;
inline constexpr std::uint8_t RemoveEventsOnLeave = 0x02;
inline constexpr std::uint8_t SuppressRoomEvents = 0x04;
inline constexpr std::uint8_t ExposeUserId = 0x08;
inline constexpr std::uint8_t NullRemovesProperty = 0x10;
inline constexpr std::uint8_t EchoPropertyChanges = 0x20;
inline constexpr std::uint8_t OmitJoinActorProperties = 0x40;
inline constexpr std::uint8_t Default = CheckUserOnJoin | RemoveEventsOnLeave;
}  // namespace GameFlag

// The well-known room properties; their keys are bytes, every other key is a custom property.
namespace GameProperty {
inline constexpr std::uint8_t MaxPlayers = 255;
inline constexpr std::uint8_t IsVisible = 254;
inline constexpr std::uint8_t IsOpen = 253;
inline constexpr std::uint8_t PlayerCount = 252;
inline constexpr std::uint8_t LobbyPropertyKeys = 250;
inline constexpr std::uint8_t MasterClientId = 248;
inline constexpr std::uint8_t PlayerTtl = 246;
inline constexpr std::uint8_t EmptyRoomTtl = 245;
}  // namespace GameProperty

// Event codes a room produces itself.
namespace GameEventCode {
inline constexpr std::uint8_t Join = 255;
inline constexpr std::uint8_t Leave = 254;
inline constexpr std::uint8_t PropertiesChanged = 253;
inline constexpr std::uint8_t FootprintExceeded = 251;
}  // namespace GameEventCode

// The codes of the synchronisation events between processes.
namespace IpcGameEvent {
inline constexpr std::uint8_t GameUpdate = 0;
inline constexpr std::uint8_t GameRemoved = 1;
inline constexpr std::uint8_t PersistentPeer = 2;
}  // namespace IpcGameEvent

// A room's answers to a joiner and to room creation: one place per code and text.
namespace GameReturnCode {
inline constexpr std::int16_t GameIdAlreadyExists = 32766;
inline constexpr std::int16_t GameFull = 32765;
inline constexpr std::int16_t GameClosed = 32764;
inline constexpr std::int16_t MaxGameCountReached = 32762;
inline constexpr std::int16_t GameDoesNotExist = 32758;
inline constexpr std::int16_t AlreadyJoined = 32750;
inline constexpr std::int16_t ActorNumbersFull = 32734;
}  // namespace GameReturnCode

// One room event: routed once, serialized at most once per client codec.
struct Event {
    using ActorSet = std::set<std::int32_t>;
    using Receivers = std::variant<std::monostate, tavix::ReceiverGroup::Enum, ActorSet>;

    // Indexed by the codec's protocol_type: BinaryV18, BinaryV16, IPCBinary.
    static constexpr std::size_t cache_count = 3;

    std::uint8_t code = 0;
    std::int32_t sender = 0;
    std::uint32_t delivery = 1;
    std::uint8_t channel = 0;
    Receivers receivers;
    std::uint8_t interest_group = 0;
    tavix::ser::Value data;
    tavix::ser::Dictionary parameters;
    std::array<std::vector<std::uint8_t>, cache_count> cached_data;
    // A codec that could not carry the event is not asked again for it.
    std::array<std::optional<tavix::ser::Error>, cache_count> cached_error;

    // What serialize gives: the bytes (cached, or for an index beyond the caches, in `uncached`),
    // or the codec's error with whether this call met it first.
    struct Serialized {
        const std::vector<std::uint8_t>* bytes = nullptr;
        const tavix::ser::Error* error = nullptr;
        bool first_failure = false;
        std::vector<std::uint8_t> uncached;
        std::optional<tavix::ser::Error> uncached_error;
    };
    // Serializes at most once per codec kind, a failure included.
    void serialize(const tavix::ser::IProtocol& codec, Serialized& out);

    // Code 253 with the properties as a shared copy under 251 and the target actor under 253.
    static Event properties_changed(const Game& game, std::int32_t sender,
                                    const tavix::ser::Hashtable& properties, std::int32_t target_actor);

    // The message bytes for `codec`, serialized on first use and kept.
    static tavix::ser::Result<std::vector<std::uint8_t>> get_cached_data(Event& event,
                                                                         const tavix::ser::IProtocol& codec);
};

// One actor of a room.
struct GamePeer {
    // The room never keeps a connection alive.
    std::weak_ptr<Peer> peer;
    std::int32_t actor_id = 0;
    tavix::ser::Hashtable props;
    std::bitset<256> interest_groups;
};

// The admission check's answer; {0, ""} admits.
struct JoinCheck {
    std::int16_t code = 0;
    std::string_view message;
};

// One match of one lobby. Owned through std::shared_ptr, made only by Lobby::create_game.
class Game : public std::enable_shared_from_this<Game> {
  public:
    Game(std::shared_ptr<Lobby> lobby, std::string id, std::string_view server_address);
    ~Game();
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    // Actors.
    JoinCheck check_join(std::string_view user_id) const;
    GamePeer make_peer(const std::shared_ptr<Peer>& peer);
    GamePeer* add_peer(GamePeer actor);
    bool remove_peer(const Peer* peer);
    GamePeer* find_actor(std::int32_t actor_number);
    const GamePeer* find_actor(std::int32_t actor_number) const;
    GamePeer* find_peer(const Peer* peer);
    std::size_t actor_count() const { return peers.size(); }

    // Reserves a place for the record's user and ties the reservation to the record, which ends it
    // when it is destroyed or reserves elsewhere.
    void reserve(PeerPersistent& record);

    void close();
    void hide_close_and_kick();
    // Tells the lobby listeners (when visible) and the other processes about a change.
    void publish_update();

    // Properties.
    tavix::ser::Hashtable lobby_properties() const;
    tavix::ser::Hashtable game_properties(bool well_known_only) const;
    tavix::ser::Hashtable actor_properties() const;
    void set_properties(const tavix::ser::Hashtable& table);
    bool set_actor_properties(std::int32_t actor_number, const tavix::ser::Hashtable& table);
    bool check_expected_properties(const tavix::ser::Hashtable& expected) const;
    bool check_expected_actor_properties(std::int32_t actor_number,
                                         const tavix::ser::Hashtable& expected) const;
    // Custom properties, lobby keys and actor properties no longer change.
    bool frozen() const { return footprint_exceeded && closed; }
    bool is_open_now() const { return is_open && !closed; }

    // Events.
    void broadcast_event(Event& event);
    void send_event(Event& event, const GamePeer& actor);
    bool flood_events(const GamePeer& actor);

    // Footprint. A cached event counts this much for its record, whatever it holds.
    static constexpr std::uint64_t cached_event_bytes = 272;
    tavix::ser::Footprint measure_footprint(tavix::ser::FootprintLimits limits) const;
    void check_footprint_limits(spdlog::logger& logger);

    // Identity.
    GameKey key() const;
    bool matches_key(const GameKey& key) const;
    void write_identity(tavix::ser::Dictionary& parameters) const;

    // What the room-state message carries under 248: the lobby properties, the lobby-listed key
    // names (250) and the visibility (254).
    tavix::ser::Hashtable sync_properties() const;

    ServerManager& server_manager() const;
    App& app() const;

    std::shared_ptr<Lobby> lobby;
    std::string id;
    std::string_view server_address;
    std::uint8_t flags = GameFlag::Default;
    bool created = false;
    bool is_open = true;
    bool closed = false;
    bool is_visible = true;
    std::int32_t player_ttl = 0;
    std::int32_t empty_room_ttl = 0;
    std::uint8_t max_players = 0;
    std::int32_t master_client_id = 1;
    std::int32_t last_actor_number = 0;
    bool footprint_exceeded = false;
    std::set<std::string, std::less<>> expected_users;
    tavix::ser::Hashtable properties;
    std::vector<std::string> lobby_property_keys;
    std::vector<Event> events;
    // A list: add_peer hands out pointers that stay valid until the actor is removed.
    std::list<GamePeer> peers;
    std::uint8_t remote_player_count = 0;

  private:
    bool has_flag(std::uint8_t flag) const { return (flags & flag) != 0; }
    // Calls on_remove of every lobby listener with this room.
    void notify_removed();
    // What other processes and the actors hear of a change, a removal and a close.
    void announce_update();
    void announce_removed();
    void announce_closed();
};

// True when `value` is a table holding every entry of `expected` with an equal value.
bool matches_expected_values(const tavix::ser::Value& value, const tavix::ser::Hashtable& expected);

}  // namespace server
