/*
 * Turns the change notices of a lobby into a shared journal for readers and into lists of rooms
 * that can take a player. A listener on the lobby feeds both: on_update and on_remove first record
 * the change, then place or unplace the room. Readers ask delta_bytes for everything after their
 * cursor, and the table and bytes built for one reader serve others at the same position until the
 * journal end or the stamp moves. Matchmaking uses only the room lists, which hold raw pointers
 * and store each room's positions in its slot, so lists and slots must change together.
 */
#include "lobby_index.hpp"

#include <algorithm>
#include <utility>

#include "app.hpp"
#include "lobby.hpp"
#include "serialization/message.hpp"

namespace server {

namespace {

using tavix::ser::Hashtable;
using tavix::ser::Value;

constexpr std::uint8_t removed_key = 251;
constexpr std::uint8_t game_list_key = 222;
constexpr std::uint8_t game_list_event = 230;

// Lobby to its index. Single-threaded; an entry lives exactly as long as its index.
std::unordered_map<const Lobby*, LobbyIndex*>& registry() {
    static std::unordered_map<const Lobby*, LobbyIndex*> indexes;
    return indexes;
}

std::size_t player_count(const Game& room) {
    return room.actor_count() + room.remote_player_count;
}

// Whether a room could take one more player at all, whoever asks; the join check decides the rest.
bool takes_players(const Game& room) {
    if (!room.is_visible || !room.is_open || room.closed) {
        return false;
    }
    const auto count = player_count(room);
    // The cap of 255 applies even when max_players is 0, meaning no limit of its own. It keeps
    // bucket numbers at 254 or below, inside the bucket array. With max_players 4, a room of 3
    // passes and a room of 4 does not.
    if (count >= 255 || (room.max_players != 0 && count >= room.max_players)) {
        return false;
    }
    const auto per_game = room.app().settings.max_peers_per_game;
    return per_game == 0 || count < per_game;
}

}  // namespace

LobbyIndex& LobbyIndex::of(Lobby& lobby) {
    if (auto* existing = find(lobby)) {
        return *existing;
    }
    auto index = std::make_shared<LobbyIndex>(lobby);
    auto* raw = index.get();
    GameListUpdateHandler listener;
    listener.on_update = [index](const std::shared_ptr<Game>& room) { index->on_update(room); };
    // A raw pointer is enough here: on_update in the same handler holds the shared_ptr, so both go
    // away together when the lobby drops the listener.
    listener.on_remove = [raw](Game* room) { raw->on_remove(room); };
    // At the back: connections that joined later are told no later for it, and the index sees a
    // change before nobody.
    lobby.listeners.push_back(std::move(listener));
    registry()[&lobby] = raw;
    // Rooms that existed before the index.
    for (const auto& weak : lobby.games) {
        // These rooms go only into the matchmaking lists, not into the journal, since readers are
        // told nothing of what came before them.
        if (auto room = weak.lock()) {
            raw->place(room);
        }
    }
    return *raw;
}

LobbyIndex* LobbyIndex::find(const Lobby& lobby) {
    const auto it = registry().find(&lobby);
    return it == registry().end() ? nullptr : it->second;
}

LobbyIndex::LobbyIndex(Lobby& lobby) : lobby_(&lobby) {}

LobbyIndex::~LobbyIndex() {
    // The lobby pointer is only a map key here and is not dereferenced, so this also works while
    // the lobby is being torn down.
    registry().erase(lobby_);
}

// ---- journal ----

void LobbyIndex::add_reader(Reader& reader) {
    reader.cursor = last_seq_;
    furthest_reader_ = std::max(furthest_reader_, last_seq_);
    // The address identifies the reader and compact reads the cursor through it, so a Reader must
    // not move or die before remove_reader.
    readers_.push_back(&reader);
}

void LobbyIndex::remove_reader(Reader& reader) {
    std::erase(readers_, &reader);
    // Later readers start at last_seq_, so no one can need the old entries. The sequence itself
    // runs on and its numbers are not reused.
    if (readers_.empty()) {
        journal_.clear();
        latest_.clear();
    }
}

void LobbyIndex::on_update(const std::shared_ptr<Game>& room) {
    record(room->id, room, false);
    place(room);
}

// Reads the id and drops the raw pointers to the room, so it has to be called while the room still
// exists.
void LobbyIndex::on_remove(Game* room) {
    record(room->id, {}, true);
    unplace(room);
}

void LobbyIndex::record(std::string id, std::weak_ptr<Game> room, bool removed) {
    // Counts even when nobody reads, because refresh_cache compares this number to notice that
    // cached room properties may be out of date.
    ++last_seq_;
    if (readers_.empty()) {
        // Nobody reads: a reader starts at the end and would never see it.
        return;
    }
    // journal_.size() is the position the push_back below will fill. The map copies the id, which
    // is moved into the journal only afterwards.
    auto [it, inserted] = latest_.try_emplace(id, journal_.size());
    if (!inserted) {
        auto& previous = journal_[it->second];
        // Every reader's window will hold both: only the newer one counts.
        if (previous.seq > furthest_reader_) {
            previous.superseded = true;
        }
        it->second = journal_.size();
    }
    journal_.push_back(Change{last_seq_, std::move(id), std::move(room), removed, false});
}

// Drops entries that every reader has passed and those marked superseded. This moves entries, so
// pointers from changes_since do not survive it.
void LobbyIndex::compact() {
    if (journal_.empty()) {
        return;
    }
    Seq oldest = last_seq_;
    for (const auto* reader : readers_) {
        oldest = std::min(oldest, reader->cursor);
    }
    // A binary search works because entries are appended with rising seq and compaction keeps
    // their order. Gaps between the numbers do no harm.
    const auto first_needed = std::partition_point(journal_.begin(), journal_.end(),
                                                   [oldest](const Change& c) { return c.seq <= oldest; });
    const auto stale = static_cast<std::size_t>(first_needed - journal_.begin());
    std::size_t superseded = 0;
    for (auto it = first_needed; it != journal_.end(); ++it) {
        superseded += it->superseded ? 1 : 0;
    }
    // Only when it pays: at least half of the journal goes.
    if ((stale + superseded) * 2 < journal_.size()) {
        return;
    }
    std::vector<Change> kept;
    kept.reserve(journal_.size() - stale - superseded);
    for (auto it = first_needed; it != journal_.end(); ++it) {
        if (!it->superseded) {
            kept.push_back(std::move(*it));
        }
    }
    journal_ = std::move(kept);
    // Positions shifted, so the map is built anew. Going front to back lets the last entry of an
    // id win.
    latest_.clear();
    for (std::size_t i = 0; i < journal_.size(); ++i) {
        latest_[journal_[i].id] = i;
    }
}

// The pointers lead into journal_ and hold only until the next record or compact.
std::vector<const LobbyIndex::Change*> LobbyIndex::changes_since(Seq from) const {
    std::vector<const Change*> out;
    const auto first = std::partition_point(journal_.begin(), journal_.end(),
                                            [from](const Change& c) { return c.seq <= from; });
    for (auto it = first; it != journal_.end(); ++it) {
        if (it->superseded) {
            continue;
        }
        // Only the latest change of an id counts; a later one of the same id may lie in the window.
        const auto latest = latest_.find(it->id);
        if (latest != latest_.end() && &journal_[latest->second] != &*it) {
            continue;
        }
        out.push_back(&*it);
    }
    return out;
}

// Drops all cached tables when a change was recorded or the stamp differs; a new stamp does so
// even without any change. Compaction runs only from here, so at most once per journal end and
// stamp.
void LobbyIndex::refresh_cache(std::int64_t stamp) {
    if (cache_valid_ && cache_end_ == last_seq_ && cache_stamp_ == stamp) {
        return;
    }
    deltas_.clear();
    properties_.clear();
    cache_end_ = last_seq_;
    cache_stamp_ = stamp;
    cache_valid_ = true;
    compact();
}

std::shared_ptr<Hashtable> LobbyIndex::cached_lobby_properties(const Game& room, std::int64_t stamp) {
    refresh_cache(stamp);
    // Keying by address works only because a refresh empties the map: a removal moves last_seq_,
    // so a later room at the same address does not inherit the old table.
    auto& entry = properties_[&room];
    if (!entry) {
        entry = std::make_shared<Hashtable>(room.lobby_properties());
    }
    return entry;
}

// Returns null when the codec has no cache slot or serializing fails. The result points into the
// cache and holds until a refresh that finds a new journal end or stamp.
const std::vector<std::uint8_t>* LobbyIndex::delta_bytes(Seq from, std::int64_t stamp,
                                                         const tavix::ser::IProtocol& codec) {
    refresh_cache(stamp);
    auto& delta = deltas_[from];
    if (!delta.table) {
        delta.table = std::make_shared<Hashtable>();
        for (const auto* change : changes_since(from)) {
            if (change->removed) {
                Hashtable removal;
                removal.emplace(Value(static_cast<unsigned char>(removed_key)), Value(true));
                delta.table->insert_or_assign(Value(change->id),
                                              Value(std::make_shared<Hashtable>(std::move(removal))));
                continue;
            }
            const auto room = change->room.lock();
            if (room && room->is_visible) {
                // cached_lobby_properties calls refresh_cache again, which returns early because
                // the end and stamp are unchanged. Passing another stamp would clear deltas_ and
                // leave `delta` and the change pointers dangling.
                delta.table->insert_or_assign(Value(change->id),
                                              Value(cached_lobby_properties(*room, stamp)));
            }
        }
    }
    const auto type = static_cast<std::size_t>(codec.protocol_type());
    if (type >= delta.bytes.size()) {
        return nullptr;
    }
    // The table is shared by all codecs, but the bytes are kept per protocol. A failed attempt
    // leaves `done` false, so the next call tries again.
    if (!delta.done[type]) {
        tavix::ser::Message message;
        auto& event = message.emplace<tavix::ser::message_kind::event>();
        event.code = game_list_event;
        event.parameters[game_list_key] = Value(delta.table);
        auto bytes = codec.serialize_message(message);
        if (!bytes) {
            return nullptr;
        }
        delta.bytes[type] = std::move(*bytes);
        delta.done[type] = true;
    }
    return &delta.bytes[type];
}

// ---- matchmaking ----

void LobbyIndex::place(const std::shared_ptr<Game>& room) {
    if (!takes_players(*room)) {
        unplace(room.get());
        return;
    }
    const auto bucket = static_cast<std::uint16_t>(player_count(*room));
    auto [it, inserted] = slots_.try_emplace(room.get());
    auto& slot = it->second;
    if (!inserted) {
        if (slot.bucket == bucket) {
            return;
        }
        // Moves to its new bucket: out of the old one first.
        auto& old = buckets_[slot.bucket];
        // The last room of the bucket fills the gap, which avoids shifting the rest: taking A out
        // of [A, B, C] leaves [C, B], and C's slot now says 0. If the room is itself last, this
        // writes it onto itself before the pop.
        auto* moved = old.back();
        old[slot.bucket_pos] = moved;
        slots_[moved].bucket_pos = slot.bucket_pos;
        old.pop_back();
    } else {
        slot.weak = room;
        slot.all_pos = static_cast<std::uint32_t>(all_.size());
        all_.push_back(room.get());
    }
    slot.bucket = bucket;
    slot.bucket_pos = static_cast<std::uint32_t>(buckets_[bucket].size());
    buckets_[bucket].push_back(room.get());
}

void LobbyIndex::unplace(const Game* room) {
    const auto it = slots_.find(room);
    if (it == slots_.end()) {
        return;
    }
    // A copy, because the swaps below rewrite slots, possibly this one, while the old positions
    // are still needed.
    const auto slot = it->second;
    auto& bucket = buckets_[slot.bucket];
    auto* moved = bucket.back();
    bucket[slot.bucket_pos] = moved;
    slots_[moved].bucket_pos = slot.bucket_pos;
    bucket.pop_back();
    swap_all(slot.all_pos, static_cast<std::uint32_t>(all_.size() - 1));
    all_.pop_back();
    // Has to come last: swap_all looks the room up with slots_[...], which would create an empty
    // slot again had it been erased earlier.
    slots_.erase(room);
}

void LobbyIndex::swap_all(std::uint32_t a, std::uint32_t b) {
    if (a == b) {
        return;
    }
    std::swap(all_[a], all_[b]);
    slots_[all_[a]].all_pos = a;
    slots_[all_[b]].all_pos = b;
}

// Going by most players, step 0 is bucket 255 and the last step is bucket 0. Rooms with equal
// counts come in no meaningful order. `accept` must not cause a place or unplace, which would
// change the vector being walked.
Game* LobbyIndex::walk_buckets(bool most_first, const std::function<bool(Game&)>& accept) {
    for (std::size_t step = 0; step < bucket_count; ++step) {
        const auto b = most_first ? bucket_count - 1 - step : step;
        for (auto* room : buckets_[b]) {
            if (accept(*room)) {
                return room;
            }
        }
    }
    return nullptr;
}

Game* LobbyIndex::draw(std::mt19937& generator, const std::function<bool(Game&)>& accept) {
    // The pool is the front of `all_`; a refused room is swapped behind it. The order of `all_`
    // carries no meaning, so nothing is restored.
    auto pool = static_cast<std::uint32_t>(all_.size());
    // Asks each room at most once and ends with null when all are refused or there are none. The
    // check also keeps pool - 1 from wrapping around at 0.
    while (pool > 0) {
        std::uniform_int_distribution<std::uint32_t> pick(0, pool - 1);
        const auto i = pick(generator);
        auto* room = all_[i];
        if (accept(*room)) {
            return room;
        }
        // With 5 rooms and index 1 refused, rooms 1 and 4 trade places and the next pick is from 0
        // to 3. swap_all updates both slots, so a later unplace still finds them.
        swap_all(i, pool - 1);
        --pool;
    }
    return nullptr;
}

}  // namespace server
