// Latency of SQL lobby filters by lobby size: a pushed-down equality (keyword test included), an
// expression SQLite evaluates on every row itself, and a worst-case LIKE that only the deadline ends.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "lobby_database.hpp"
#include "support/sql_lobby.hpp"

namespace {

using tavix::ser::Value;

// Rooms shaped like real SQL lobby rooms: a mode text, a level number and a few other properties.
std::unique_ptr<support::SqlLobbyRooms> make_lobby(int rooms, const std::string& long_text = {}) {
    auto lobby = std::make_unique<support::SqlLobbyRooms>();
    for (int i = 0; i < rooms; ++i) {
        lobby->add_room("room-" + std::to_string(i),
                        {{"C0", long_text.empty() ? "mode-" + std::to_string(i % 50) : long_text},
                         {"C1", i % 100},
                         {"C2", "map-" + std::to_string(i % 7)},
                         {"C3", true},
                         {"title", "room title " + std::to_string(i)},
                         {static_cast<unsigned char>(255), static_cast<unsigned char>(8)}});
    }
    return lobby;
}

void run(benchmark::State& state, support::SqlLobbyRooms& lobby, const std::string& filter) {
    std::size_t ids = 0;
    std::size_t refused = 0;
    for (auto _ : state) {
        try {
            ids = lobby.query(filter).size();
        } catch (const std::runtime_error&) {
            ++refused;
        }
    }
    state.counters["ids"] = static_cast<double>(ids);
    state.counters["refused"] =
        benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgIterations);
}

void BM_SqlLobbyPushedEquality(benchmark::State& state) {
    const auto lobby = make_lobby(static_cast<int>(state.range(0)));
    run(state, *lobby, "C0 = 'mode-17'");
}
BENCHMARK(BM_SqlLobbyPushedEquality)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_SqlLobbyNotPushedNe(benchmark::State& state) {
    const auto lobby = make_lobby(static_cast<int>(state.range(0)));
    run(state, *lobby, "C2 != 'map-1' AND C1 + 0 > 98");
}
BENCHMARK(BM_SqlLobbyNotPushedNe)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_SqlLobbyNotPushedArithmetic(benchmark::State& state) {
    const auto lobby = make_lobby(static_cast<int>(state.range(0)));
    run(state, *lobby, "C1 * 2 = 14");
}
BENCHMARK(BM_SqlLobbyNotPushedArithmetic)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The longest allowed pattern that never matches, against the longest text a property may hold:
// each match is one long step, so the deadline ends the query.
std::string worst_pattern() {
    return "'%" + std::string(server::LobbyDatabase::max_pattern_bytes - 2, 'a') + "b'";
}

void BM_SqlLobbyWorstLikePushed(benchmark::State& state) {
    const auto lobby =
        make_lobby(static_cast<int>(state.range(0)), std::string(server::LobbyDatabase::max_text_bytes, 'a'));
    run(state, *lobby, "C0 LIKE " + worst_pattern());
}
BENCHMARK(BM_SqlLobbyWorstLikePushed)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_SqlLobbyWorstLikeFunction(benchmark::State& state) {
    const auto lobby =
        make_lobby(static_cast<int>(state.range(0)), std::string(server::LobbyDatabase::max_text_bytes, 'a'));
    run(state, *lobby, "like(" + worst_pattern() + ", C0)");
}
BENCHMARK(BM_SqlLobbyWorstLikeFunction)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The keyword test over the longest string a client can send (BinaryV18's 32,767 bytes), shaped
// like SQL so that words and separators alternate.
void BM_SqlKeywordTestLongestFilter(benchmark::State& state) {
    std::string filter;
    while (filter.size() < 32767) {
        filter += "C0 = 'selected' OR C1 >= 12 AND ";
    }
    filter.resize(32767);
    bool excluded = false;
    for (auto _ : state) {
        excluded = server::has_excluded_keyword(filter);
        benchmark::DoNotOptimize(excluded);
    }
    state.counters["excluded"] = excluded ? 1 : 0;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(filter.size()));
}
BENCHMARK(BM_SqlKeywordTestLongestFilter)->Unit(benchmark::kMicrosecond);

}  // namespace
