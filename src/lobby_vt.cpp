/*
 * Serves rooms to SQLite as rows of a virtual table. While a query is planned, vtBestIndex writes
 * the comparisons it takes over into a short text, and vtFilter later parses that text together
 * with the bound values. A scan is worked out whole in vtFilter: the matching rooms are gathered
 * into the cursor, and vtNext, vtEof, vtColumn and vtRowid merely walk that list. The context
 * given at registration reaches the callbacks through the table object, carrying the room source,
 * the size limits and the query's deadline guard.
 */
#include "lobby_vt.hpp"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "clock.hpp"

namespace server {

// The hit is latched: after the first reading at or past the deadline, later calls return true
// without reading the clock, and the flag stays set for whoever holds the guard.
bool LobbyQueryGuard::past_deadline() {
    if (!deadline_hit && steady_now_ns() >= deadline_ns) {
        deadline_hit = true;
    }
    return deadline_hit;
}

namespace {
// Built before main and read once per room and column: no guard on the hot path.
const std::array<tavix::ser::Value, 10> prop_keys = {"C0", "C1", "C2", "C3", "C4",
                                                     "C5", "C6", "C7", "C8", "C9"};
}  // namespace

// Valid indexes are 0 to 9; anything larger throws, including a negative number cast to size_t.
const tavix::ser::Value& get_prop_key(std::size_t index) {
    const auto& keys = prop_keys;
    if (index >= keys.size()) {
        throw std::out_of_range("get_prop_key: index out of range");
    }
    return keys[index];
}

namespace {

// The declared order fixes the column numbers used everywhere below: __id is 0, C0 is 1 and C9 is
// 10. NOCASE governs comparisons and sorting that SQLite does itself.
constexpr const char* kSchema =
    "CREATE TABLE x(__id TEXT, C0 COLLATE NOCASE, C1 COLLATE NOCASE, C2 COLLATE NOCASE, "
    "C3 COLLATE NOCASE, C4 COLLATE NOCASE, C5 COLLATE NOCASE, C6 COLLATE NOCASE, "
    "C7 COLLATE NOCASE, C8 COLLATE NOCASE, C9 COLLATE NOCASE);";

// Lower bound of the columns that can be pushed down; SQLite passes the rowid as column -1, which
// falls below it.
constexpr int kIdColumn = 0;
constexpr int kLastColumn = 10;
constexpr const char* kPatternTooComplex = "LIKE or GLOB pattern too complex";

// Rooms matched between two readings of the clock in a scan; LIKE and GLOB read it at every room,
// since one match can cost far more than a plain comparison.
constexpr unsigned kRoomsPerDeadlineCheck = 32;

// Derives from SQLite's struct so that the base pointer SQLite hands back can be cast to this
// type. The context is borrowed, and vtDisconnect does not free it.
struct LobbyVTab : sqlite3_vtab {
    LobbyGamesContext* context = nullptr;
};

// Owns the result of one scan. The rows keep their rooms alive through `hold` until the next
// vtFilter or vtClose, so the id and property pointers stay usable between calls.
struct LobbyCursor : sqlite3_vtab_cursor {
    std::vector<LobbyRoom> rows;
    std::size_t index = 0;
};

// One pushed-down comparison.
struct FilterProp {
    int column = 0;
    // One of the codes from operator_char.
    char op = 0;
    bool value_is_null = false;
    bool value_is_numeric = false;
    bool value_is_float = false;
    // Filled for numbers too, in SQLite's own text form, because equality, LIKE and GLOB compare
    // texts.
    std::string text;
    // This and `real` are set only when value_is_numeric is true.
    std::int64_t number = 0;
    double real = 0;
};

// Raised when a pushed-down LIKE or GLOB pattern is longer than the limit; reported with SQLite's
// own text for that case.
struct PatternTooComplex {};
// Raised when a scan passes the query's deadline.
struct DeadlinePassed {};

// Gives each supported operator a single character, so that parse_plan can split a piece such as
// "3[" at its last character; '[' stands for <= and ']' for >=. Zero means the operator is not
// pushed down and SQLite tests it itself.
char operator_char(unsigned char op) {
    switch (op) {
        case SQLITE_INDEX_CONSTRAINT_EQ:
            return '=';
        case SQLITE_INDEX_CONSTRAINT_GT:
            return '>';
        case SQLITE_INDEX_CONSTRAINT_LE:
            return '[';
        case SQLITE_INDEX_CONSTRAINT_LT:
            return '<';
        case SQLITE_INDEX_CONSTRAINT_GE:
            return ']';
        case SQLITE_INDEX_CONSTRAINT_LIKE:
            return 'L';
        case SQLITE_INDEX_CONSTRAINT_GLOB:
            return 'G';
        default:
            return 0;
    }
}

void set_error_text(sqlite3_vtab* table, const char* text) {
    if (table == nullptr) {
        return;
    }
    // SQLite frees this message with sqlite3_free, so it must come from sqlite3_mprintf, and an
    // earlier one has to be released before it is overwritten.
    sqlite3_free(table->zErrMsg);
    table->zErrMsg = sqlite3_mprintf("%s", text);
}

void set_vtab_error(sqlite3_vtab* table, const std::exception& error) {
    if (table == nullptr) {
        return;
    }
    sqlite3_free(table->zErrMsg);
    // The message goes in as an argument, never as the format, so a percent sign in it is
    // harmless.
    table->zErrMsg = sqlite3_mprintf("C++ Exception: %s", error.what());
}

// SQLite's NOCASE collation: ASCII letters without case over the shorter length, then the length.
int compare_nocase(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    // With an empty side there are no shared bytes to compare and the lengths alone decide. For
    // "ab" and "ABC" the two shared bytes are equal, so the shorter "ab" sorts first.
    if (common > 0) {
        const int r = sqlite3_strnicmp(a.data(), b.data(), static_cast<int>(common));
        if (r != 0) {
            return r;
        }
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The exact order of an integer and a double, without rounding either.
int compare_int_real(std::int64_t i, double d) {
    // The two range tests come first because casting a double outside the int64 range is
    // undefined. The upper bound is 2^63 itself, one more than the largest int64, hence >= here
    // and a strict < below.
    if (d >= 9223372036854775808.0) {
        return -1;
    }
    if (d < -9223372036854775808.0) {
        return 1;
    }
    const auto whole = static_cast<std::int64_t>(d);  // truncated, exact within the range
    if (i != whole) {
        return i < whole ? -1 : 1;
    }
    // The whole parts are equal here, so the fraction decides: 5 against 5.5 leaves 0.5 and gives
    // -1, while -5 against -5.5 leaves -0.5 and gives 1.
    const double fraction = d - static_cast<double>(whole);
    return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

// `order` is negative, zero or positive, as the compare functions return it. Equality, LIKE and
// GLOB are settled in filter_holds before this is reached.
bool relation_holds(char op, int order) {
    switch (op) {
        case '<':
            return order < 0;
        case '>':
            return order > 0;
        case '[':
            return order <= 0;
        case ']':
            return order >= 0;
        default:
            return false;
    }
}

// What one column of one room compares with: absent (no row value), a number with its decimal
// text, or a text.
struct Operand {
    bool present = false;
    bool numeric = false;
    std::int64_t number = 0;
    const char* text = nullptr;  // NUL-terminated
    std::size_t size = 0;
    // The longest int64, -9223372036854775808, takes 20 characters, which leaves room for the
    // terminating NUL.
    std::array<char, 24> digits{};
};

// The property Value under column `column` (1..10) of the room, or null when it has none.
const tavix::ser::Value* column_property(const LobbyRoom& room, int column) {
    if (room.properties == nullptr) {
        return nullptr;
    }
    const tavix::ser::Hashtable& properties = *room.properties;
    // Column 1 is C0, hence the minus one. Column 0 must be handled by the caller, since it would
    // wrap to a huge index and make get_prop_key throw.
    const auto found = properties.find(get_prop_key(static_cast<std::size_t>(column - 1)));
    return found == properties.end() ? nullptr : &found->second;
}

// Folds the integer kinds and booleans into one 64-bit number, so a property that is true matches
// `C0 = 1`. Other kinds give nullopt.
std::optional<std::int64_t> integer_of(const tavix::ser::Value& value) {
    namespace vi = tavix::ser::value_index;
    switch (value.index()) {
        case vi::boolean:
            return value.get<bool>() ? 1 : 0;
        case vi::byte:
            return value.get<unsigned char>();
        case vi::int16:
            return value.get<short>();
        case vi::int32:
            return value.get<int>();
        case vi::int64:
            return value.get<long long>();
        default:
            return std::nullopt;
    }
}

// Decides what a filter sees, in step with vtColumn: a text over the limit or a property that is
// neither integer, boolean nor string is absent, just as it reads as NULL there.
Operand operand_of(const LobbyRoom& room, int column, std::size_t max_text_bytes) {
    Operand operand;
    if (column == kIdColumn) {
        if (room.id != nullptr && room.id->size() <= max_text_bytes) {
            operand.present = true;
            operand.text = room.id->c_str();
            operand.size = room.id->size();
        }
        return operand;
    }
    const tavix::ser::Value* value = column_property(room, column);
    if (value == nullptr) {
        return operand;
    }
    if (const auto number = integer_of(*value)) {
        operand.present = true;
        operand.numeric = true;
        operand.number = *number;
        // Only 23 of the 24 characters are offered, so the NUL written next always fits.
        const auto end = std::to_chars(operand.digits.data(), operand.digits.data() + 23, *number).ptr;
        *end = '\0';
        operand.text = operand.digits.data();
        operand.size = static_cast<std::size_t>(end - operand.digits.data());
        return operand;
    }
    if (value->index() == tavix::ser::value_index::string) {
        const auto& text = value->get<std::string>();
        if (text.size() <= max_text_bytes) {
            operand.present = true;
            operand.text = text.c_str();
            operand.size = text.size();
        }
    }
    return operand;
}

bool filter_holds(const FilterProp& filter, const LobbyRoom& room, std::size_t max_text_bytes) {
    // As in SQL, a comparison with NULL is never true, whatever the operator.
    if (filter.value_is_null) {
        return false;
    }
    const Operand operand = operand_of(room, filter.column, max_text_bytes);
    if (!operand.present) {
        return false;
    }
    switch (filter.op) {
        case 'L':
            return sqlite3_strlike(filter.text.c_str(), operand.text, 0) == 0;
        case 'G':
            return sqlite3_strglob(filter.text.c_str(), operand.text) == 0;
        case '=':
            // Equality compares texts even between numbers: a room value 5 equals 5 and '5', but
            // not 5.0, whose text is "5.0". Testing the sizes first rejects most mismatches
            // cheaply.
            return operand.size == filter.text.size() &&
                   compare_nocase({operand.text, operand.size}, filter.text) == 0;
        default:
            break;
    }
    // Numeric order applies only when both sides are numbers.
    if (operand.numeric && filter.value_is_numeric) {
        const int order =
            filter.value_is_float
                ? compare_int_real(operand.number, filter.real)
                : (operand.number < filter.number ? -1 : (operand.number > filter.number ? 1 : 0));
        return relation_holds(filter.op, order);
    }
    // With text on either side the order is textual: a room value 10 satisfies `C0 < '9'`, because
    // '1' sorts before '9'.
    return relation_holds(filter.op, compare_nocase({operand.text, operand.size}, filter.text));
}

// The filters are joined by AND, so the first failure settles the room, and an empty list accepts
// it.
bool match_filters(const std::vector<FilterProp>& filters, const LobbyRoom& room,
                   std::size_t max_text_bytes) {
    for (const auto& filter : filters) {
        if (!filter_holds(filter, room, max_text_bytes)) {
            return false;
        }
    }
    return true;
}

// The pushed-down constraints of one scan, read from the index text and the arguments.
struct ScanPlan {
    std::vector<FilterProp> filters;
    // The id from the last `__id =` constraint; the two flags below tell whether it can be used
    // for a lookup.
    std::optional<std::string> game_id;
    bool game_id_is_null = false;
    // Two different ids were asked for at once (`__id = 'a' AND __id = 'b'`): no room has both.
    bool game_ids_differ = false;
    bool costly = false;  // a LIKE or GLOB is among the filters
};

// Pairs each piece of the index text with the argument of the same position. For `__id = 'a' AND
// C2 <= 7` the text is "0=;3[;": the first piece takes argv[0] and sets game_id, the second takes
// argv[1] and becomes a filter on column 3. Malformed column text or too few arguments throw, and
// vtFilter turns that into an SQLite error.
ScanPlan parse_plan(const char* index_text, int argc, sqlite3_value** argv,
                    const LobbyGamesContext& context) {
    ScanPlan plan;
    // vtBestIndex leaves the text unset when it pushed nothing down; the empty plan then matches
    // all rooms.
    if (index_text == nullptr) {
        return plan;
    }
    int next_arg = 0;
    std::string_view rest(index_text);
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const std::string_view piece = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (piece.empty()) {
            continue;
        }
        if (next_arg >= argc) {
            throw std::runtime_error("vtFilter: constraint mismatch");
        }
        sqlite3_value* arg = argv[next_arg++];
        const char op = piece.back();
        const std::string column_text(piece.substr(0, piece.size() - 1));
        const int column = std::stoi(column_text);

        FilterProp filter;
        filter.column = column;
        filter.op = op;
        // The type must be read before sqlite3_value_text below, which may convert the value and
        // leave its type undefined.
        const int type = sqlite3_value_type(arg);
        filter.value_is_null = type == SQLITE_NULL;
        filter.value_is_numeric = type == SQLITE_INTEGER || type == SQLITE_FLOAT;
        filter.value_is_float = type == SQLITE_FLOAT;
        if (filter.value_is_numeric) {
            filter.number = sqlite3_value_int64(arg);
            filter.real = sqlite3_value_double(arg);
        }
        if (!filter.value_is_null) {
            const auto* text = sqlite3_value_text(arg);
            // Asked for after sqlite3_value_text, so that it counts the bytes of the UTF-8 text
            // just produced.
            const int size = sqlite3_value_bytes(arg);
            if (text != nullptr) {
                filter.text.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
            }
        }
        if ((op == 'L' || op == 'G') && !filter.value_is_null) {
            // Checked while parsing, so an oversized pattern fails the query even if there is no
            // room to match it against.
            if (filter.text.size() > context.max_pattern_bytes) {
                throw PatternTooComplex{};
            }
            plan.costly = true;
        }
        if (column == kIdColumn && op == '=') {
            // Ids are compared byte for byte here, without NOCASE, so 'a' and 'A' count as
            // different. This has to run before game_id is overwritten on the next lines.
            plan.game_ids_differ = plan.game_ids_differ || (plan.game_id && *plan.game_id != filter.text);
            plan.game_id_is_null = plan.game_id_is_null || filter.value_is_null;
            plan.game_id = std::move(filter.text);
        } else {
            plan.filters.push_back(std::move(filter));
        }
    }
    return plan;
}

int vtConnect(sqlite3* db, void* client_data, int, const char* const*, sqlite3_vtab** out, char** error) {
    *out = nullptr;
    try {
        // SQLite requires the columns to be declared before this callback returns successfully.
        const int rc = sqlite3_declare_vtab(db, kSchema);
        if (rc != SQLITE_OK) {
            *error = sqlite3_mprintf("%s", sqlite3_errmsg(db));
            return rc;
        }
        auto* table = new LobbyVTab{};
        table->context = static_cast<LobbyGamesContext*>(client_data);
        *out = table;
        return SQLITE_OK;
    } catch (const std::exception& e) {
        *error = sqlite3_mprintf("C++ Exception: %s", e.what());
    } catch (...) {
        *error = sqlite3_mprintf("Unknown C++ exception in vtConnect");
    }
    // Reached from both catch blocks. Exceptions are caught in the callback because they must not
    // unwind through SQLite's C code.
    return SQLITE_ERROR;
}

// Chooses which constraints vtFilter will evaluate. SQLite may call it several times for one
// statement with different usable constraints, so it keeps no state outside `info`.
int vtBestIndex(sqlite3_vtab* table, sqlite3_index_info* info) {
    try {
        std::string index_text;
        int next_arg = 1;
        bool by_id = false;
        for (int i = 0; i < info->nConstraint; ++i) {
            const auto& constraint = info->aConstraint[i];
            const char op = operator_char(constraint.op);
            // An unusable constraint has no value available in this plan, so it gets no argument;
            // SQLite handles whatever is skipped here.
            if (!constraint.usable || op == 0 || constraint.iColumn < kIdColumn ||
                constraint.iColumn > kLastColumn) {
                continue;
            }
            // Argument positions start at 1 and grow in step with the text appended below;
            // parse_plan depends on both having the same order.
            info->aConstraintUsage[i].argvIndex = next_arg++;
            // Tells SQLite not to test the constraint again, which makes filter_holds the final
            // word on it.
            info->aConstraintUsage[i].omit = 1;
            index_text += fmt::format("{}{};", constraint.iColumn, op);
            by_id = by_id || (constraint.iColumn == kIdColumn && op == '=');
        }
        if (!index_text.empty()) {
            info->idxStr = sqlite3_mprintf("%s", index_text.c_str());
            // Hands the string to SQLite, which releases it with sqlite3_free.
            info->needToFreeIdxStr = 1;
        }
        // Bit 0 selects the single-room lookup in vtFilter, and the much lower cost steers the
        // planner towards it.
        info->idxNum = by_id ? 1 : 0;
        info->estimatedCost = by_id ? 1.0 : 1000.0;
        return SQLITE_OK;
    } catch (const std::exception& e) {
        set_vtab_error(table, e);
    } catch (...) {
    }
    return SQLITE_ERROR;
}

// Serves as both xDisconnect and xDestroy, as there is no stored data to drop.
int vtDisconnect(sqlite3_vtab* table) {
    delete static_cast<LobbyVTab*>(table);
    return SQLITE_OK;
}

int vtOpen(sqlite3_vtab* table, sqlite3_vtab_cursor** out) {
    try {
        auto* cursor = new LobbyCursor{};
        cursor->pVtab = table;
        *out = cursor;
        return SQLITE_OK;
    } catch (const std::exception&) {
        return SQLITE_NOMEM;
    } catch (...) {
        return SQLITE_ERROR;
    }
}

int vtClose(sqlite3_vtab_cursor* base) {
    // Destroying the rows also releases their hold on the rooms.
    delete static_cast<LobbyCursor*>(base);
    return SQLITE_OK;
}

int vtFilter(sqlite3_vtab_cursor* base, int index_number, const char* index_text, int argc,
             sqlite3_value** argv) {
    auto* cursor = static_cast<LobbyCursor*>(base);
    auto* table = static_cast<LobbyVTab*>(cursor->pVtab);
    try {
        // SQLite may run a new scan on the same cursor, for example in the inner loop of a join,
        // and collect_rooms appends, so old rows must go first.
        cursor->rows.clear();
        cursor->index = 0;
        const LobbyGamesContext& context = *table->context;
        const ScanPlan plan = parse_plan(index_text, argc, argv, context);

        if ((index_number & 1) != 0) {
            // NULL or two different ids can match nothing; the cleared cursor makes this an empty
            // result, not an error.
            if (plan.game_id_is_null || plan.game_ids_differ || !plan.game_id) {
                return SQLITE_OK;
            }
            auto room = context.source->find_room(*plan.game_id);
            // The id is settled by the lookup; the remaining constraints still have to hold.
            if (room && match_filters(plan.filters, *room, context.max_text_bytes)) {
                cursor->rows.push_back(std::move(*room));
            }
            return SQLITE_OK;
        }

        std::vector<LobbyRoom>& rows = cursor->rows;
        context.source->collect_rooms(rows);
        const unsigned check_every = plan.costly ? 1 : kRoomsPerDeadlineCheck;
        unsigned since_check = 0;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // With the usual step of 32, a scan of 100 rooms reads the clock at the 32nd, 64th and
            // 96th, and one of fewer than 32 never does.
            if (++since_check >= check_every) {
                since_check = 0;
                if (context.guard != nullptr && context.guard->past_deadline()) {
                    throw DeadlinePassed{};
                }
            }
            if (match_filters(plan.filters, rows[i], context.max_text_bytes)) {
                // Compacts in place and keeps creation order: if rooms 0 and 2 of four match, room
                // 2 moves into slot 1 and the resize cuts the list to two. The test avoids moving
                // a row onto itself.
                if (kept != i) {
                    rows[kept] = std::move(rows[i]);
                }
                ++kept;
            }
        }
        rows.resize(kept);
        return SQLITE_OK;
    } catch (const DeadlinePassed&) {
        // Drops the partly compacted list, so an interrupted scan exposes no rows.
        cursor->rows.clear();
        set_error_text(table, sqlite3_errstr(SQLITE_INTERRUPT));
        return SQLITE_INTERRUPT;
    } catch (const PatternTooComplex&) {
        set_error_text(table, kPatternTooComplex);
    } catch (const std::exception& e) {
        set_vtab_error(table, e);
    } catch (...) {
        set_error_text(table, "C++ Exception: unknown");
    }
    cursor->rows.clear();
    return SQLITE_ERROR;
}

int vtNext(sqlite3_vtab_cursor* base) {
    ++static_cast<LobbyCursor*>(base)->index;
    return SQLITE_OK;
}

int vtEof(sqlite3_vtab_cursor* base) {
    const auto* cursor = static_cast<LobbyCursor*>(base);
    // Using >= makes an empty result end at once.
    return cursor->index >= cursor->rows.size() ? 1 : 0;
}

int vtColumn(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int column) {
    const auto* cursor = static_cast<LobbyCursor*>(base);
    try {
        // Out-of-range requests read as NULL, which also keeps column_property within columns 1 to
        // 10.
        if (cursor->index >= cursor->rows.size() || column < kIdColumn || column > kLastColumn) {
            sqlite3_result_null(ctx);
            return SQLITE_OK;
        }
        const LobbyRoom& room = cursor->rows[cursor->index];
        const std::size_t max_text_bytes =
            static_cast<const LobbyVTab*>(cursor->pVtab)->context->max_text_bytes;
        if (column == kIdColumn) {
            // A text SQLite could not hold reads as NULL instead of failing every query on the room.
            if (room.id == nullptr || room.id->size() > max_text_bytes) {
                sqlite3_result_null(ctx);
            } else {
                // SQLITE_TRANSIENT makes SQLite copy the bytes, so the result does not depend on
                // the room staying alive.
                sqlite3_result_text(ctx, room.id->data(), static_cast<int>(room.id->size()),
                                    SQLITE_TRANSIENT);
            }
            return SQLITE_OK;
        }
        const tavix::ser::Value* value = column_property(room, column);
        namespace vi = tavix::ser::value_index;
        if (value == nullptr) {
            sqlite3_result_null(ctx);
        } else if (value->index() == vi::int64) {
            sqlite3_result_int64(ctx, value->get<long long>());
        } else if (const auto number = integer_of(*value)) {
            // The 64-bit kind was taken by the branch before, so what remains fits an int without
            // loss.
            sqlite3_result_int(ctx, static_cast<int>(*number));
        } else if (value->index() == vi::string && value->get<std::string>().size() <= max_text_bytes) {
            const auto& text = value->get<std::string>();
            sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        } else {
            sqlite3_result_null(ctx);
        }
        return SQLITE_OK;
    } catch (...) {
        // The -1 tells SQLite to read the message up to its NUL.
        sqlite3_result_error(ctx, "C++ exception in vtColumn", -1);
        return SQLITE_ERROR;
    }
}

// The room's own identity, not its place in the scan: SQLite's OR optimisation scans once per term
// and drops rowids it has already seen, so two rooms must never share one.
int vtRowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
    const auto* cursor = static_cast<LobbyCursor*>(base);
    *rowid = cursor->index < cursor->rows.size()
                 ? static_cast<sqlite3_int64>(
                       reinterpret_cast<std::uintptr_t>(cursor->rows[cursor->index].hold.get()))
                 : 0;
    return SQLITE_OK;
}

sqlite3_module make_module() {
    // Zeroing leaves the optional callbacks null; without xUpdate the table is read-only.
    sqlite3_module module{};
    module.iVersion = 1;
    // Because xCreate and xConnect are the same function, SQLite lets queries name LobbyGames
    // directly, with no CREATE VIRTUAL TABLE first.
    module.xCreate = vtConnect;
    module.xConnect = vtConnect;
    module.xBestIndex = vtBestIndex;
    module.xDisconnect = vtDisconnect;
    module.xDestroy = vtDisconnect;
    module.xOpen = vtOpen;
    module.xClose = vtClose;
    module.xFilter = vtFilter;
    module.xNext = vtNext;
    module.xEof = vtEof;
    module.xColumn = vtColumn;
    module.xRowid = vtRowid;
    return module;
}

// Static storage matters: SQLite keeps the pointer to this struct for as long as the module is
// registered.
const sqlite3_module lobby_games_module = make_module();

}  // namespace

void register_lobby_games_module(sqlite3* database, LobbyGamesContext* context) {
    // The context comes back as client_data in vtConnect. No destructor is registered, so it stays
    // the caller's.
    if (sqlite3_create_module(database, "LobbyGames", &lobby_games_module, context) != SQLITE_OK) {
        throw std::runtime_error(
            fmt::format("Failed to register LobbyGames virtual table module: {}", sqlite3_errmsg(database)));
    }
}

}  // namespace server
