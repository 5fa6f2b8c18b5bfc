#pragma once

// The private in-memory database of an SQL lobby: its only table is the LobbyGames table `Games`,
// and clients select rooms with SQL conditions over it. A condition is untrusted code, so the
// connection is query-only, defensive and tightly limited, an authorizer lets it read `Games` and
// call a short list of functions, and every query runs under a step budget and a wall-clock
// deadline.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lobby_vt.hpp"

struct sqlite3;

namespace server {

// True when the text holds one of the words SQL filters may not use, as a whole word in any case.
bool has_excluded_keyword(std::string_view text);

class LobbyDatabase {
  public:
    // Wall-clock time one `query_games` call may take, all of its conditions together.
    static constexpr std::int64_t query_deadline_us = 5000;
    // Longest text, blob or statement the connection holds.
    static constexpr int max_text_bytes = 4096;
    static constexpr int max_expr_depth = 20;
    // Longest LIKE or GLOB pattern: a single match costs text length times pattern length and is
    // one step that neither the budget nor the deadline can cut short.
    static constexpr int max_pattern_bytes = 64;
    // Step budget per entry of the lobby's room list.
    static constexpr std::uint32_t steps_per_room = 140;
    // Game ids one condition yields at most.
    static constexpr std::size_t max_ids_per_condition = 100;

    // Opens and sets up the database; throws std::runtime_error naming the step that failed.
    explicit LobbyDatabase(const LobbyGamesSource& source);
    ~LobbyDatabase();
    LobbyDatabase(const LobbyDatabase&) = delete;
    LobbyDatabase& operator=(const LobbyDatabase&) = delete;

    // The game ids that the filter's conditions (up to three, separated by ';') select: those of
    // the first condition that selects any. Throws std::runtime_error with the refusal's text.
    std::vector<std::string> query_games(const std::string& filter);

    sqlite3* handle() const { return database_; }

  private:
    static int on_progress(void* self);
    void run_condition(std::string_view condition, std::vector<std::string>& ids);

    LobbyQueryGuard guard_;
    LobbyGamesContext context_;
    std::uint32_t progress_calls_ = 0;
    std::uint32_t progress_call_budget_ = 0;  // 0: no step budget
    sqlite3* database_ = nullptr;
};

}  // namespace server
