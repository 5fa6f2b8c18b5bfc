#include "tavix/server/peer_persistence.hpp"

#include <algorithm>
#include <iterator>
#include <random>
#include <utility>

#include "app.hpp"
#include "server_manager.hpp"
#include "tavix/server/string_hash.hpp"

namespace server {

namespace {

constexpr std::string_view token_alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::size_t token_length = 32;

std::uint64_t token_hash(std::string_view token) {
    return string_hash::hash(token);
}

}  // namespace

PeerPersistent::~PeerPersistent() {
    end_reservation();
}

void PeerPersistent::keep_key() {
    rebase_views(game_key, key_storage);
}

void PeerPersistent::end_reservation() {
    // A reservation ends with its record: otherwise a user who never arrives (or who arrives in
    // another process, at a mirrored room) holds the place for good.
    if (const auto room = reservation.lock()) {
        room->expected_users.erase(user_id);
    }
    reservation.reset();
}

std::string generate_token() {
    // The kernel's generator (getrandom) behind std::random_device; the distribution draws without
    // modulo bias.
    static std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, token_alphabet.size() - 1);
    std::string token(token_length, '0');
    for (auto& c : token) {
        c = token_alphabet[pick(source)];
    }
    return token;
}

std::unique_ptr<PeerPersistent> make_persistent_peer() {
    auto record = std::make_unique<PeerPersistent>();
    record->token = generate_token();
    return record;
}

void PersistentPeerStore::add(std::unique_ptr<PeerPersistent> record, std::uint64_t due_ms) {
    const auto hash = token_hash(record->token);
    records_.push_back(std::move(record));
    by_token_[hash].push_back(std::prev(records_.end()));
    // Due times grow with the store order (the delay is fixed and the clock steady), so the queue
    // stays sorted.
    expiries_.push_back({due_ms, hash});
}

std::unique_ptr<PeerPersistent> PersistentPeerStore::take(std::string_view token) {
    const auto bucket = by_token_.find(token_hash(token));
    if (bucket == by_token_.end()) {
        return nullptr;
    }
    auto& positions = bucket->second;
    // In storing order: the first equal token is the oldest record.
    const auto found = std::find_if(positions.begin(), positions.end(),
                                    [token](const Records::iterator& it) { return (*it)->token == token; });
    if (found == positions.end()) {
        return nullptr;
    }
    auto record = std::move(**found);
    records_.erase(*found);
    positions.erase(found);
    if (positions.empty()) {
        by_token_.erase(bucket);
    }
    return record;
}

std::vector<std::unique_ptr<PeerPersistent>> PersistentPeerStore::take_due(std::uint64_t now_ms) {
    std::vector<std::unique_ptr<PeerPersistent>> due;
    while (!expiries_.empty() && now_ms > expiries_.front().due_ms) {
        const auto hash = expiries_.front().token_hash;
        expiries_.pop_front();
        // A token stored twice goes with its first expiry; the later one then finds nothing.
        const auto bucket = by_token_.find(hash);
        if (bucket == by_token_.end()) {
            continue;
        }
        for (const auto& it : bucket->second) {
            due.push_back(std::move(*it));
            records_.erase(it);
        }
        by_token_.erase(bucket);
    }
    return due;
}

PeerPersistent* PersistentPeerStore::find_holding(const Game* game) {
    for (auto& record : records_) {
        if (record->game.get() == game) {
            return record.get();
        }
    }
    return nullptr;
}

void PersistentPeerStore::clear() {
    by_token_.clear();
    expiries_.clear();
    Records gone;
    gone.swap(records_);
    gone.clear();
}

void store_persistent_peer(ServerManager& manager, std::unique_ptr<PeerPersistent>&& record) {
    if (!record || !record->app) {
        return;
    }
    if (manager.tearing_down()) {
        // Nothing would ever take it, and the registry it refers to is about to go.
        record.reset();
        return;
    }
    if (record->game && record->game->created) {
        record->game.reset();
    }
    manager.persistent_peers.add(std::move(record), manager.elapsed_ms() + persistent_peer_ttl_ms);
}

void expire_persistent_peers(ServerManager& manager) {
    // Every expiry that is due goes at each tick, however many there are: one scheduled task per
    // tick would let a backlog of expiries fall hours behind. Destroyed once out of the store, so
    // a deleter that reaches the manager sees a consistent store.
    auto expired = manager.persistent_peers.take_due(manager.elapsed_ms());
    expired.clear();
}

std::unique_ptr<PeerPersistent> take_persistent_peer(ServerManager& manager, std::string_view token,
                                                     bool reissue) {
    // A token whose expiry is due is refused even when the tick has not come round to it yet.
    expire_persistent_peers(manager);
    auto record = manager.persistent_peers.take(token);
    if (record && reissue) {
        record->token = generate_token();
    }
    return record;
}

void release_persistent_game(ServerManager& manager, const Game* game) {
    if (auto* record = manager.persistent_peers.find_holding(game)) {
        // Taken out before it goes: the room's deleter may reach the store.
        const auto room = std::move(record->game);
    }
}

void send_persistent_peer(ServerManager& manager, const PeerPersistent& record) {
    tavix::ser::Message message;
    auto& event = message.emplace<tavix::ser::message_kind::event>();
    event.code = IpcGameEvent::PersistentPeer;
    event.parameters[221] = tavix::ser::Value(record.token);
    event.parameters[225] = tavix::ser::Value(record.user_id);
    const auto& key = record.game_key;
    if (!key.app_id.empty() && !key.game_id.empty()) {
        key.write_identity(event.parameters);
    } else if (record.app) {
        record.app->write_identity(event.parameters);
    }
    manager.broadcast_ipc(message, true, true);
}

}  // namespace server
