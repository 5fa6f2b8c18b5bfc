#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavix/server/game.hpp"

namespace server {

class App;
class Game;
class ServerManager;

// Authenticated client data that outlives a connection. Its presence on a Peer is what
// "authenticated" means to every handler.
struct PeerPersistent {
    PeerPersistent() = default;
    // Ends the place this record reserved in a room, if that room still waits for the user.
    ~PeerPersistent();
    PeerPersistent(const PeerPersistent&) = delete;
    PeerPersistent& operator=(const PeerPersistent&) = delete;

    GameKey game_key;
    // Owns the texts the views of `game_key` point into once the record outlives its request.
    std::string key_storage;
    std::shared_ptr<Game> game;
    std::shared_ptr<App> app;
    std::string user_id;
    std::string token;
    // The room in whose expected users this record holds a place (Game::reserve). Kept apart from
    // `game`: storing drops the reference to a created room, but the place stays until the user
    // joins, the record reserves elsewhere or the record goes.
    std::weak_ptr<Game> reservation;

    // Gives the key its own storage (rebase_views).
    void keep_key();
    // Ends the reservation now.
    void end_reservation();
};

// How long a stored record waits for its token to be presented.
inline constexpr std::uint32_t persistent_peer_ttl_ms = 30000;

// The server manager's stored records, in storing order; the same token may occur more than once.
// Records are indexed by the hash of their token, so that taking one and expiring a token cost the
// records of that token, not a walk over the whole store.
class PersistentPeerStore {
  public:
    using Records = std::list<std::unique_ptr<PeerPersistent>>;

    struct Expiry {
        std::uint64_t due_ms;
        std::uint64_t token_hash;
    };

    Records::const_iterator begin() const { return records_.begin(); }
    Records::const_iterator end() const { return records_.end(); }
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const PeerPersistent& front() const { return *records_.front(); }
    const PeerPersistent& back() const { return *records_.back(); }

    // Appends the record; its token comes due at `due_ms`.
    void add(std::unique_ptr<PeerPersistent> record, std::uint64_t due_ms);
    // The oldest record with exactly this token, taken out; null when there is none.
    std::unique_ptr<PeerPersistent> take(std::string_view token);
    // Every record whose token is due at `now_ms` (strictly past), taken out, oldest token first.
    std::vector<std::unique_ptr<PeerPersistent>> take_due(std::uint64_t now_ms);
    // The oldest record holding this room.
    PeerPersistent* find_holding(const Game* game);
    // Pending expiries, in due order.
    const std::deque<Expiry>& expiries() const { return expiries_; }
    // Empties the store; the records are destroyed after they have left it.
    void clear();

  private:
    Records records_;
    std::unordered_map<std::uint64_t, std::vector<Records::iterator>> by_token_;
    std::deque<Expiry> expiries_;
};

// 32 characters drawn uniformly from the 62 letters and digits, straight from the system's random
// source.
std::string generate_token();

// An empty record with a new token.
std::unique_ptr<PeerPersistent> make_persistent_peer();

// Keeps a record for the next server; a record without an App is dropped.
void store_persistent_peer(ServerManager& manager, std::unique_ptr<PeerPersistent>&& record);

// The oldest stored record with this token, taken out of the store; null when there is none or its
// token's expiry is due. With `reissue` it gets a new token.
std::unique_ptr<PeerPersistent> take_persistent_peer(ServerManager& manager, std::string_view token,
                                                     bool reissue);

// The oldest stored record holding this room lets go of it.
void release_persistent_game(ServerManager& manager, const Game* game);

// Tells the other processes about a record; the record stays where it is.
void send_persistent_peer(ServerManager& manager, const PeerPersistent& record);

// Removes every stored record whose token has come due; the manager calls it every tick.
void expire_persistent_peers(ServerManager& manager);

}  // namespace server
