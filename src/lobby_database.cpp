/*
 * Runs clients' SQL conditions against a private in-memory SQLite database and returns the ids of
 * the rooms they select. The constructor opens the connection, creates the table, and only then
 * lowers the limits and installs the authorizer, because the setup uses statements the authorizer
 * refuses. query_games arms a step budget and a deadline, refuses excluded words, and runs the
 * conditions in turn until one selects something. The guard ties the parts together: the virtual
 * table gets a pointer to it, the progress handler polls it, and run_condition reads it to word
 * the error.
 */
#include "lobby_database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "clock.hpp"
#include "serialization/string_utils.hpp"

namespace server {

namespace {

// The VM steps between two calls of the progress handler; the budget is counted in these.
constexpr std::uint32_t kProgressPeriodSteps = 20;
// The budget is 140 / 20 = 7 handler calls per room entry; a remainder would be lost in that
// integer division.
static_assert(LobbyDatabase::steps_per_room % kProgressPeriodSteps == 0);

// Bytes from 0x80 up are not word characters, so a non-ASCII letter ends a run just as a space
// does.
bool is_word_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `word` (upper-case) against the text run, ASCII letters without case.
bool equals_upper(std::string_view run, std::string_view word) {
    if (run.size() != word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < run.size(); ++i) {
        const auto c = static_cast<unsigned char>(run[i]);
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
        if (upper != word[i]) {
            return false;
        }
    }
    return true;
}

bool is_excluded_word(std::string_view run) {
    static constexpr std::array<std::string_view, 11> words = {"ALTER",  "CREATE",  "DELETE", "DROP",
                                                               "EXEC",   "EXECUTE", "INSERT", "MERGE",
                                                               "SELECT", "UPDATE",  "UNION"};
    // Rejects by length before comparing: the shortest words, DROP and EXEC, have 4 letters and
    // the longest, EXECUTE, has 7. A new word outside that range needs these bounds widened, or it
    // is never matched.
    if (run.size() < 4 || run.size() > 7) {
        return false;
    }
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return equals_upper(run, word); });
}

// Reading `Games` and calling a short list of functions is all a condition may do.
int authorize(void*, int action, const char* first, const char* second, const char*, const char*) {
    static constexpr std::array<std::string_view, 11> functions = {
        "abs", "min", "max", "like", "glob", "lower", "upper", "count", "ifnull", "length", "coalesce"};
    // SQLite asks this while it compiles a statement, and one denial makes the preparation fail,
    // so a refused condition never starts to run. SQLITE_READ passes the table name in `first`;
    // SQLITE_FUNCTION passes the function name in `second`.
    switch (action) {
        case SQLITE_SELECT:
            return SQLITE_OK;
        case SQLITE_READ:
            return first != nullptr && std::strcmp(first, "Games") == 0 ? SQLITE_OK : SQLITE_DENY;
        case SQLITE_FUNCTION:
            if (second != nullptr &&
                std::find(functions.begin(), functions.end(), std::string_view(second)) != functions.end()) {
                return SQLITE_OK;
            }
            return SQLITE_DENY;
        default:
            return SQLITE_DENY;
    }
}

// Finalizes on every way out of run_condition, including its throws. A statement left open would
// make sqlite3_close refuse to close the connection.
struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// `failure` is a format string with one {} for SQLite's message; it is not known at compile time,
// hence fmt::runtime. The message is copied before sqlite3_free releases it.
void execute(sqlite3* db, const char* sql, const char* failure) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error != nullptr ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw std::runtime_error(fmt::format(fmt::runtime(failure), text));
    }
}

}  // namespace

// For example, "last_update" is one run of 11 characters and passes, while "x.DELETE" splits into
// "x" and "DELETE" and is caught. Quotes mean nothing here, so a keyword inside a string literal
// is caught too.
bool has_excluded_keyword(std::string_view text) {
    // One pass over the maximal runs of word characters: a keyword counts only as a whole run, the
    // same answers as a \b...\b search without its cost on long texts.
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_word_char(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && is_word_char(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        if (is_excluded_word(text.substr(start, i - start))) {
            return true;
        }
    }
    return false;
}

// Keeps the address of `source`, which therefore has to outlive this object. The context also
// points at the member guard_, which stays put because the class cannot be copied.
LobbyDatabase::LobbyDatabase(const LobbyGamesSource& source) {
    context_.source = &source;
    context_.guard = &guard_;
    context_.max_text_bytes = max_text_bytes;
    context_.max_pattern_bytes = max_pattern_bytes;

    const int rc =
        sqlite3_open_v2(":memory:", &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, and it must still be
        // closed. The message comes from `rc`, since the handle is gone by then.
        sqlite3_close(database_);
        database_ = nullptr;
        throw std::runtime_error(
            fmt::format("Failed to create SQLite DB for SQL lobby: {}", sqlite3_errstr(rc)));
    }
    // The destructor does not run for an object whose constructor throws, so the connection is
    // closed in the catch block.
    try {
        // SQLite's own guidance for untrusted SQL, beyond what the lobby strictly needs.
        sqlite3_db_config(database_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(database_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(database_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        sqlite3_db_config(database_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
        sqlite3_db_config(database_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);

        // The module has to be registered before the CREATE VIRTUAL TABLE that names it, and the
        // table has to exist before query_only forbids writing.
        register_lobby_games_module(database_, &context_);
        execute(database_, "CREATE VIRTUAL TABLE Games USING LobbyGames;",
                "Failed to initialize Virtual Table for SQL lobby: {}");
        execute(database_, "PRAGMA query_only = ON;", "Failed to set database to read-only: {}");

        sqlite3_limit(database_, SQLITE_LIMIT_EXPR_DEPTH, max_expr_depth);
        sqlite3_limit(database_, SQLITE_LIMIT_LENGTH, max_text_bytes);
        // This covers the whole statement, so the 42 characters that run_condition wraps around a
        // condition count against the 4096.
        sqlite3_limit(database_, SQLITE_LIMIT_SQL_LENGTH, max_text_bytes);
        sqlite3_limit(database_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, max_pattern_bytes);
        sqlite3_limit(database_, SQLITE_LIMIT_COMPOUND_SELECT, 3);
        sqlite3_limit(database_, SQLITE_LIMIT_VDBE_OP, 25000);
        sqlite3_limit(database_, SQLITE_LIMIT_FUNCTION_ARG, 8);
        sqlite3_limit(database_, SQLITE_LIMIT_ATTACHED, 0);
        sqlite3_limit(database_, SQLITE_LIMIT_VARIABLE_NUMBER, 16);
        sqlite3_limit(database_, SQLITE_LIMIT_TRIGGER_DEPTH, 1);
        sqlite3_limit(database_, SQLITE_LIMIT_WORKER_THREADS, 0);

        sqlite3_set_authorizer(database_, authorize, nullptr);
    } catch (...) {
        sqlite3_close(database_);
        database_ = nullptr;
        throw;
    }
}

LobbyDatabase::~LobbyDatabase() {
    sqlite3_close(database_);
}

// SQLite calls this every 20 steps, and a nonzero result interrupts the running statement. The
// counter is not reset between conditions, so all conditions of one call draw on the same budget.
int LobbyDatabase::on_progress(void* self) {
    auto& lobby = *static_cast<LobbyDatabase*>(self);
    if (lobby.progress_call_budget_ != 0 && ++lobby.progress_calls_ >= lobby.progress_call_budget_) {
        return 1;
    }
    return lobby.guard_.past_deadline() ? 1 : 0;
}

std::vector<std::string> LobbyDatabase::query_games(const std::string& filter) {
    // A fresh budget and deadline for every call: entries x 140 steps, and the wall clock.
    const auto entries = static_cast<std::uint32_t>(context_.source->room_entries());
    // With 50 entries this is 50 * 7 = 350 handler calls, or 7000 steps. With no entries it is 0,
    // which on_progress takes as no step budget, leaving only the deadline.
    progress_call_budget_ = entries * (steps_per_room / kProgressPeriodSteps);
    progress_calls_ = 0;
    guard_.deadline_hit = false;
    guard_.deadline_ns = steady_now_ns() + query_deadline_us * 1000;
    sqlite3_progress_handler(database_, static_cast<int>(kProgressPeriodSteps), on_progress, this);

    std::vector<std::string_view> parts = tavix::ser::split_string(filter, ';', 3);
    // An empty last part is dropped before the count below, so it does not use up one of the three
    // conditions.
    if (!parts.empty() && parts.back().empty()) {
        parts.pop_back();
    }
    if (parts.empty()) {
        return {};
    }
    if (parts.size() > 3) {
        throw std::runtime_error("There may be no more than 3 SQL queries at a time");
    }
    // Checks the whole filter before anything runs, so a keyword in the last condition refuses the
    // first one as well.
    if (has_excluded_keyword(filter)) {
        throw std::runtime_error("SQL filter contains excluded keywords.");
    }
    std::vector<std::string> ids;
    for (const auto part : parts) {
        if (part.empty()) {
            continue;
        }
        // A condition that fails throws out of the loop, and the ones after it are not tried.
        run_condition(part, ids);
        if (!ids.empty()) {
            return ids;
        }
    }
    return ids;
}

void LobbyDatabase::run_condition(std::string_view condition, std::vector<std::string>& ids) {
    const std::string sql = fmt::format("SELECT __id FROM Games WHERE ({}) LIMIT 100;", condition);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database_, sql.c_str(), static_cast<int>(sql.size()) + 1, &raw, nullptr) !=
        SQLITE_OK) {
        // Finalizing a null statement does nothing, so the message read on the next line is still
        // the one from the preparation.
        sqlite3_finalize(raw);
        throw std::runtime_error(fmt::format("SQL preparation failed: {}", sqlite3_errmsg(database_)));
    }
    const std::unique_ptr<sqlite3_stmt, StatementCloser> statement(raw);
    if (!statement) {
        return;  // nothing but a comment was left to run
    }
    // Reading stops at 100 rows whatever the statement says: a condition can comment out our LIMIT
    // and bring its own.
    for (std::size_t rows = 0; rows < max_ids_per_condition; ++rows) {
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) {
            break;
        }
        if (rc != SQLITE_ROW) {
            ids.clear();
            // A scan cut off at the deadline reports what an interrupted statement reports.
            const char* why =
                guard_.deadline_hit ? sqlite3_errstr(SQLITE_INTERRUPT) : sqlite3_errmsg(database_);
            throw std::runtime_error(fmt::format("SQL execution failed: {}", why));
        }
        // The text is fetched before its length, because sqlite3_column_bytes then reports the
        // size of that UTF-8 form. It is copied at once, as the next step invalidates the pointer.
        // A null id is skipped but still uses up one of the 100 rows.
        if (const auto* text = sqlite3_column_text(statement.get(), 0)) {
            ids.emplace_back(reinterpret_cast<const char*>(text),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0)));
        }
    }
}

}  // namespace server
