#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "serialization/value.hpp"
#include "tavix/server/game.hpp"

namespace server {

class Lobby;

// The master server's shared view of one lobby, kept current by one lobby listener:
// - a journal of game-list changes that every connection in the lobby reads from its own cursor,
//   so a change is recorded once however many connections wait for it;
// - the visible rooms that could still take a player, bucketed by player count, so matchmaking
//   examines only the rooms it is about to choose from.
// It lives exactly as long as its lobby: the listener owns it.
class LobbyIndex {
  public:
    using Seq = std::uint64_t;

    // The index of `lobby`, made and registered on first use.
    static LobbyIndex& of(Lobby& lobby);
    // The index of `lobby` if one exists.
    static LobbyIndex* find(const Lobby& lobby);

    explicit LobbyIndex(Lobby& lobby);
    ~LobbyIndex();
    LobbyIndex(const LobbyIndex&) = delete;
    LobbyIndex& operator=(const LobbyIndex&) = delete;

    // ---- game-list journal ----

    // One recorded change: a room that was created or changed while visible, or (no room) the id
    // of a room that was hidden or deleted.
    struct Change {
        Seq seq = 0;
        std::string id;
        std::weak_ptr<Game> room;
        bool removed = false;
        // A later change of the same id that every reader will also see made this one redundant.
        bool superseded = false;
    };

    // A reader's position: it has seen every change up to and including `cursor`.
    struct Reader {
        Seq cursor = 0;
    };

    // A reader starts at the journal's end and is told nothing of what came before.
    void add_reader(Reader& reader);
    void remove_reader(Reader& reader);

    // The latest change of every room id after `from`, in journal order.
    std::vector<const Change*> changes_since(Seq from) const;
    Seq end() const { return last_seq_; }

    // The game-list delta from `from` to the end as a table (room id to lobby properties, or to
    // {251: true}), and the event that carries it serialized per codec; both are built once per
    // (from, end, slow update) and shared by every reader asking for the same.
    const std::vector<std::uint8_t>* delta_bytes(Seq from, std::int64_t stamp,
                                                 const tavix::ser::IProtocol& codec);

    // The lobby properties of a room as a shared table, built at most once per (journal end, stamp).
    std::shared_ptr<tavix::ser::Hashtable> cached_lobby_properties(const Game& room, std::int64_t stamp);

    // ---- matchmaking ----

    // Visible rooms, open, and below their own and the App's player limits, by player count (actors
    // plus players in other processes).
    static constexpr std::size_t bucket_count = 256;

    // The room with the most (`most_first`) or the fewest players for which `accept` holds.
    Game* walk_buckets(bool most_first, const std::function<bool(Game&)>& accept);
    // A room drawn uniformly from those for which `accept` holds; refused rooms are set aside and
    // the draw repeats over the rest.
    Game* draw(std::mt19937& generator, const std::function<bool(Game&)>& accept);

    std::size_t indexed_count() const { return all_.size(); }

  private:
    struct Slot {
        std::weak_ptr<Game> weak;
        std::uint16_t bucket = 0;
        std::uint32_t bucket_pos = 0;
        std::uint32_t all_pos = 0;
    };

    void on_update(const std::shared_ptr<Game>& room);
    void on_remove(Game* room);
    void record(std::string id, std::weak_ptr<Game> room, bool removed);
    void compact();

    void place(const std::shared_ptr<Game>& room);
    void unplace(const Game* room);
    void swap_all(std::uint32_t a, std::uint32_t b);

    Lobby* lobby_;

    std::vector<Change> journal_;
    // Id to the position of its latest change in `journal_`.
    std::unordered_map<std::string, std::size_t> latest_;
    std::vector<Reader*> readers_;
    Seq last_seq_ = 0;
    // The furthest any reader has ever been: a change newer than this is seen by every reader.
    Seq furthest_reader_ = 0;

    struct DeltaCache {
        std::shared_ptr<tavix::ser::Hashtable> table;
        std::array<std::vector<std::uint8_t>, Event::cache_count> bytes;
        std::array<bool, Event::cache_count> done{};
    };
    // Valid for one (journal end, stamp).
    Seq cache_end_ = 0;
    std::int64_t cache_stamp_ = 0;
    bool cache_valid_ = false;
    std::unordered_map<Seq, DeltaCache> deltas_;
    std::unordered_map<const Game*, std::shared_ptr<tavix::ser::Hashtable>> properties_;
    void refresh_cache(std::int64_t stamp);

    std::unordered_map<const Game*, Slot> slots_;
    std::array<std::vector<Game*>, bucket_count> buckets_;
    std::vector<Game*> all_;
};

}  // namespace server
