#include "tavix/server/peer_persistence.hpp"

#include <algorithm>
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
    // Due times grow with the store order (the delay is fixed and the clock steady), so the queue
    // stays sorted and the tick finds what is due at its front.
    manager.persistent_expiries.push_back(
        {manager.elapsed_ms() + persistent_peer_ttl_ms, token_hash(record->token)});
    manager.persistent_peers.push_back(std::move(record));
}

void expire_persistent_peers(ServerManager& manager) {
    auto& queue = manager.persistent_expiries;
    if (queue.empty()) {
        return;
    }
    const auto now = manager.elapsed_ms();
    if (now <= queue.front().due_ms) {
        return;
    }
    // Every expiry that is due goes in one pass over the store, however many there are: the
    // scheduler runs one task per tick, which would let a backlog of expiries fall hours behind.
    std::vector<std::uint64_t> due;
    while (!queue.empty() && now > queue.front().due_ms) {
        due.push_back(queue.front().token_hash);
        queue.pop_front();
    }
    std::sort(due.begin(), due.end());
    auto& store = manager.persistent_peers;
    std::vector<std::unique_ptr<PeerPersistent>> expired;
    auto keep = std::stable_partition(store.begin(), store.end(), [&](const auto& record) {
        return !std::binary_search(due.begin(), due.end(), token_hash(record->token));
    });
    std::move(keep, store.end(), std::back_inserter(expired));
    store.erase(keep, store.end());
    // Destroyed once out of the store: a deleter that reaches the manager sees a consistent store.
    expired.clear();
}

std::unique_ptr<PeerPersistent> take_persistent_peer(ServerManager& manager, std::string_view token,
                                                     bool reissue) {
    // A token whose expiry is due is refused even when the tick has not come round to it yet.
    expire_persistent_peers(manager);
    auto& store = manager.persistent_peers;
    const auto it = std::find_if(store.begin(), store.end(),
                                 [token](const auto& record) { return record->token == token; });
    if (it == store.end()) {
        return nullptr;
    }
    auto record = std::move(*it);
    store.erase(it);
    if (reissue) {
        record->token = generate_token();
    }
    return record;
}

void release_persistent_game(ServerManager& manager, const Game* game) {
    for (auto& record : manager.persistent_peers) {
        if (record->game.get() == game) {
            // Taken out before it goes: the room's deleter may reach the store.
            const auto room = std::move(record->game);
            return;
        }
    }
}

void send_persistent_peer(ServerManager& manager, const PeerPersistent& record) {
    (void)manager;
    (void)record;
}

}  // namespace server
