#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "lobby_database.hpp"
#include "support/fake_clock.hpp"
#include "support/room_world.hpp"
#include "support/sql_lobby.hpp"

namespace server {
namespace {

using tavix::ser::Value;
using Ids = std::vector<std::string>;

using SqlLobby = support::SqlLobbyRooms;

Ids sorted(Ids ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The rooms every filter table below runs against, in creation order.
class SqlLobbyFilter : public ::testing::Test {
  protected:
    void SetUp() override {
        lobby.add_room("ta", {{"C0", "ABC"}});
        lobby.add_room("tb", {{"C0", "abd"}});
        lobby.add_room("n7", {{"C1", 7}});
        lobby.add_room("n6", {{"C1", 6}});
        lobby.add_room("s10", {{"C2", "10"}});
        lobby.add_room("kinds", {{"C3", true},
                                 {"C4", static_cast<unsigned char>(200)},
                                 {"C5", static_cast<short>(-3)},
                                 {"C6", 5000000000LL},
                                 {"C7", 1.5f},
                                 {"C8", 2.5},
                                 {"C9", std::vector<int>{1}}});
        // Keys that are not the strings "C0".."C9" are not columns.
        lobby.add_room("keys", {{static_cast<unsigned char>(0), "abc"}, {"c0", "abc"}, {"C10", "abc"}});
        lobby.add_room("none");
    }

    // Standing still, so that the wall-clock deadline never cuts a query short on a busy machine.
    support::FakeClock clock;
    SqlLobby lobby;
};

struct FilterCase {
    const char* filter;
    Ids ids;
};

void expect_filters(SqlLobby& lobby, const std::vector<FilterCase>& cases, bool any_order = false) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        try {
            const Ids ids = lobby.query(c.filter);
            EXPECT_EQ(any_order ? sorted(ids) : ids, any_order ? sorted(c.ids) : c.ids);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "refused: " << e.what();
        }
    }
}

TEST_F(SqlLobbyFilter, PushedDownComparisonsOnText) {
    expect_filters(lobby, {
                              {"C0 = 'abc'", {"ta"}},  // NOCASE equality
                              {"C0 = 'ABD'", {"tb"}},
                              {"C0 LIKE 'a%'", {"ta", "tb"}},  // LIKE ignores ASCII case
                              {"C0 LIKE 'AB_'", {"ta", "tb"}},
                              {"C0 GLOB 'a*'", {"tb"}},  // GLOB keeps case
                              {"C0 GLOB 'A*'", {"ta"}},
                              {"C0 > 'abc'", {"tb"}},
                              {"C0 >= 'ABC'", {"ta", "tb"}},
                              {"C0 < 'abd'", {"ta"}},
                              {"C0 <= 'ABD'", {"ta", "tb"}},
                              {"C0 = NULL", {}},
                              {"C0 > NULL", {}},
                              {"C0 LIKE NULL", {}},
                          });
}

TEST_F(SqlLobbyFilter, PushedDownComparisonsOnNumbers) {
    expect_filters(lobby, {
                              {"C1 > 5", {"n7", "n6"}},
                              {"C1 >= 7", {"n7"}},
                              {"C1 = 7", {"n7"}},
                              {"C1 = '7'", {"n7"}},  // '=' compares decimal texts
                              {"C1 = 7.0", {}},      // ... and 7.0 is not the text 7
                              {"C1 <= 6", {"n6"}},
                              {"C1 < '7'", {"n6"}},  // a text bound compares as text
                              {"C1 LIKE '7'", {"n7"}},
                              // A float bound compares as a number, not truncated to 6.
                              {"C1 > 6.9", {"n7"}},
                              {"C1 >= 6.9", {"n7"}},
                              {"C1 < 6.5", {"n6"}},
                              {"C1 <= 6.0", {"n6"}},
                              {"C1 > -1e300", {"n7", "n6"}},
                              {"C1 < 1e300", {"n7", "n6"}},
                              {"C1 > 9223372036854775807", {}},
                              // A numeric text property compares as text: "10" sorts before "5".
                              {"C2 > 5", {}},
                              {"C2 < 5", {"s10"}},
                              {"C2 = 10", {"s10"}},
                          });
}

TEST_F(SqlLobbyFilter, KindsOfPropertyValue) {
    expect_filters(lobby, {
                              {"C3 = 1", {"kinds"}},  // bool reads as 0 or 1
                              {"C3 = 'true'", {}},
                              {"C4 = 200", {"kinds"}},  // byte, unsigned
                              {"C5 < 0", {"kinds"}},    // 16-bit, signed
                              {"C6 > 4294967296", {"kinds"}},
                              {"C6 = 5000000000", {"kinds"}},
                              // Floats, doubles and arrays are NULL: nothing pushed down matches them.
                              {"C7 = 1.5", {}},
                              {"C7 > 0", {}},
                              {"C8 < 3", {}},
                              {"C9 >= 0", {}},
                              {"C7 IS NULL AND C8 IS NULL AND C9 IS NULL AND __id = 'kinds'", {"kinds"}},
                              {"C3 + C4 + C5 = 198", {"kinds"}},
                              // Only the string keys "C0".."C9" are columns.
                              {"__id = 'keys' AND C0 IS NULL", {"keys"}},
                          });
}

TEST_F(SqlLobbyFilter, GameIdLookups) {
    expect_filters(lobby,
                   {
                       {"__id = 'n7'", {"n7"}},
                       {"__id = 'N7'", {}},  // the id is looked up as it is
                       {"__id = 'gone'", {}},
                       {"__id = NULL", {}},
                       {"__id = 'n7' AND C1 = 6", {}},
                       {"__id = 'n7' AND C1 = 7", {"n7"}},
                       {"__id LIKE 'N%'", {"n7", "n6", "none"}},  // other operators test the id text
                       {"__id GLOB 't?'", {"ta", "tb"}},
                       {"__id > 'ta'", {"tb"}},
                       {"__id IN ('n6', 'ta')", {"n6", "ta"}},
                   },
                   true);
}

// `__id` is looked up in the App's room map, which covers every lobby of the App: a room of another
// lobby is no row here. Hidden and closed rooms are rows like any other.
TEST_F(SqlLobbyFilter, GameIdLookupsAcrossLobbiesAndRoomStates) {
    const auto plain = lobby.app->get_lobby({"plain", 0});
    const auto other_sql = lobby.app->get_lobby({"other", 2});
    lobby.add_room("elsewhere", {{"C0", "abc"}}, plain.get());
    lobby.add_room("other-sql", {{"C0", "abc"}}, other_sql.get());
    lobby.add_room("hidden", {{"C0", "hid"}, {support::byte_key(254), false}});
    lobby.add_room("shut", {{"C0", "shut"}, {support::byte_key(253), false}});
    lobby.add_room("closed")->close();
    ASSERT_FALSE(lobby.rooms[lobby.rooms.size() - 3]->is_visible);
    ASSERT_FALSE(lobby.rooms[lobby.rooms.size() - 2]->is_open_now());
    expect_filters(lobby, {
                              {"__id = 'elsewhere'", {}},
                              {"__id = 'other-sql'", {}},
                              {"C0 = 'abc'", {"ta"}},
                              {"__id = 'hidden'", {"hidden"}},
                              {"C0 = 'hid'", {"hidden"}},
                              {"__id = 'shut'", {"shut"}},
                              {"C0 = 'shut'", {"shut"}},
                              {"__id = 'closed'", {"closed"}},
                          });
    EXPECT_EQ(other_sql->query_games("C0 = 'abc'"), Ids{"other-sql"});
    EXPECT_EQ(other_sql->query_games("__id = 'ta'"), Ids{});
    EXPECT_THROW(plain->query_games("1"), std::runtime_error);
}

// A room that goes away is no longer a row, and its id is looked up afresh.
TEST_F(SqlLobbyFilter, DeletedRoomsLeaveTheTable) {
    lobby.add_room("brief", {{"C0", "abc"}});
    EXPECT_EQ(lobby.query("C0 = 'abc'"), (Ids{"ta", "brief"}));
    lobby.rooms.pop_back();
    EXPECT_EQ(lobby.query("C0 = 'abc'"), Ids{"ta"});
    EXPECT_EQ(lobby.query("__id = 'brief'"), Ids{});
    lobby.add_room("brief", {{"C0", "x"}});
    EXPECT_EQ(lobby.query("__id = 'brief' AND C0 = 'X'"), Ids{"brief"});
}

TEST_F(SqlLobbyFilter, ConditionsSqliteEvaluatesItself) {
    expect_filters(lobby, {
                              // NE uses the columns' NOCASE collation; NULL is never unequal.
                              {"C0 != 'abc'", {"tb"}},
                              {"C0 <> 'ABD'", {"ta"}},
                              {"C1 IS NULL AND C0 IS NOT NULL", {"ta", "tb"}},
                              {"C1 IS NOT NULL", {"n7", "n6"}},
                              {"C1 IS 7", {"n7"}},
                              {"C1 * 2 = 12", {"n6"}},
                              {"abs(C1 - 10) < 4", {"n7"}},
                              {"length(C0) = 3 AND upper(C0) = 'ABD'", {"tb"}},
                              {"coalesce(C1, 0) + ifnull(C1, 0) = 14", {"n7"}},
                              {"max(C1, 6) = 6", {"n6"}},
                          });
}

// SQLite scans once per OR term and drops rowids it has already seen: the rowid must name the room,
// not its place in one scan, or r1 is dropped as the "same" row as n7.
TEST_F(SqlLobbyFilter, OrAcrossColumns) {
    expect_filters(lobby,
                   {
                       {"__id = 'n7' OR (__id = 'ta' AND C0 = 'abc')", {"n7", "ta"}},
                       {"__id = 'n7' OR __id = 'n6' OR __id = 'tb'", {"n7", "n6", "tb"}},
                       {"C0 = 'abc' OR C1 = 6", {"ta", "n6"}},
                       {"(__id = 'n6' AND C1 = 6) OR (__id = 'ta' AND C0 GLOB 'A*')", {"n6", "ta"}},
                   },
                   true);
}

TEST_F(SqlLobbyFilter, FirstConditionWithRoomsWins) {
    expect_filters(lobby, {
                              {"C0 = 'zz'; C1 = 6; C1 = 7", {"n6"}},
                              {"C1 = 7; C1 = 6", {"n7"}},
                              {";C1 = 7", {"n7"}},  // empty conditions are skipped
                              {"C0 = 'zz';;C1 = 6;", {"n6"}},
                              {"C0 = 'zz'; C0 = 'yy'", {}},
                              {"", {}},
                              {";", {}},
                              {"C1 = 6;C1 = 6;C1 = 6;", {"n6"}},  // three and a final ';' run
                          });
}

TEST(SqlLobbyLimits, HundredIdsPerCondition) {
    support::FakeClock clock;
    SqlLobby lobby;
    Ids all;
    for (int i = 0; i < 150; ++i) {
        all.push_back("r" + std::to_string(i));
        lobby.add_room(all.back(), {{"C0", i}});
    }
    const Ids first_hundred(all.begin(), all.begin() + 100);
    EXPECT_EQ(lobby.query("1 = 1"), first_hundred);
    EXPECT_EQ(lobby.query("C0 >= 0"), first_hundred);
    EXPECT_EQ(lobby.query("C0 >= 100"), Ids(all.begin() + 100, all.end()));
    // A condition may comment out our LIMIT and bring its own: we still read no more than 100 rows.
    for (const char* bypass : {"1) LIMIT 1000 --", "1) LIMIT -1 /*", "1) ORDER BY __id DESC LIMIT 500 --",
                               "1) LIMIT 100 OFFSET 0 --", "C0 >= 0) EXCEPT VALUES('r1') --"}) {
        SCOPED_TRACE(bypass);
        EXPECT_EQ(lobby.query(bypass).size(), 100u);
    }
}

struct RefusalCase {
    std::string filter;
    std::string text;
};

void expect_refusals(SqlLobby& lobby, const std::vector<RefusalCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.substr(0, 80));
        EXPECT_EQ(lobby.refusal(c.filter), c.text);
        // The refusal leaves nothing behind: the next filter is answered normally.
        EXPECT_EQ(lobby.query("__id = 'ta'; C0 = 'abc'"), Ids{"ta"});
    }
}

TEST_F(SqlLobbyFilter, Refusals) {
    const std::string keywords = "SQL filter contains excluded keywords.";
    expect_refusals(
        lobby,
        {
            {"1;1;1;1", "There may be no more than 3 SQL queries at a time"},
            {"1;1;1;", ""},
            {"C0 = 'a'; C0 = 'b'; C0 = 'c'; C0 = 'd';", "There may be no more than 3 SQL queries at a time"},
            // Keywords as whole words, in any case, anywhere in the filter, quoted or not.
            {"__id IN (SeLeCt __id FROM Games)", keywords},
            {"C0 = 'x' union", keywords},
            {"C0 = 'DROP'", keywords},
            {"1; 1; C0 = 'exec'", keywords},
            {"C0 = 'x'/*insert*/", keywords},
            {"C0 = 'a.update.b'", keywords},
            {"C0 = 'selected' OR C0 = 'x_select' OR C0 = 'select2' OR C0 = 'unions'", ""},
            // Writes and other tables.
            {"0; DELETE FROM Games", keywords},
            {"0; REPLACE INTO Games(__id) VALUES('x')",
             "SQL preparation failed: near \"INTO\": syntax error"},
            {"0; PRAGMA query_only = 0", "SQL preparation failed: near \"query_only\": syntax error"},
            {"C0 IN sqlite_master", "SQL preparation failed: access to sqlite_master.type is prohibited"},
            {"C0 IN pragma_database_list", "SQL preparation failed: not authorized"},
            // Functions outside the list.
            {"random() > 0", "SQL preparation failed: not authorized to use function: random"},
            {"hex(C0) = '414243'", "SQL preparation failed: not authorized to use function: hex"},
            {"load_extension('x')", "SQL preparation failed: not authorized to use function: load_extension"},
            {"C0 = replace('a', 'a', 'b')",
             "SQL preparation failed: not authorized to use function: replace"},
            // Depth beyond 20.
            {"abs(abs(abs(abs(abs(abs(abs(abs(abs(abs(abs(abs(abs(abs(abs(abs(abs(abs(abs(abs(abs(C1)))))))))"
             "))))))))))))"
             " = 7",
             "SQL preparation failed: Expression tree is too large (maximum depth 20)"},
            {"C1 = 1+(1+(1+(1+(1+(1+(1+(1+(1+(1+(1+(1+(1+(1+(1+(1+(1+(1+(1+(1+(1+1))))))))))))))))))))",
             "SQL preparation failed: Expression tree is too large (maximum depth 20)"},
            // Too long a statement or text.
            {"C0 = 'a'" + std::string(4100, ' '), "SQL preparation failed: string or blob too big"},
            {"C0 = '" + std::string(4100, 'a') + "'", "SQL preparation failed: string or blob too big"},
            {"C0 = ?17", "SQL preparation failed: variable number must be between ?1 and ?16"},
        });
}

TEST_F(SqlLobbyFilter, CostlyPatternsAreRefused) {
    const std::string too_long = "'%" + std::string(LobbyDatabase::max_pattern_bytes, 'a') + "'";
    const std::string longest = "'%" + std::string(LobbyDatabase::max_pattern_bytes - 2, 'a') + "%'";
    const std::string too_complex = "SQL execution failed: LIKE or GLOB pattern too complex";
    expect_refusals(lobby, {
                               {"C0 LIKE " + too_long, too_complex},  // pushed down
                               {"C0 GLOB " + too_long, too_complex},
                               {"like(" + too_long + ", C0)", too_complex},  // SQLite's own LIKE
                               {"C0 LIKE " + longest, ""},
                               {"like(" + longest + ", C0)", ""},
                           });
}

// Texts beyond the connection's length limit would fail every query that reads them with "string or
// blob too big"; they read as NULL instead.
TEST(SqlLobbyLimits, OversizeTextsReadAsNull) {
    support::FakeClock clock;
    SqlLobby lobby;
    const std::string big(LobbyDatabase::max_text_bytes + 1, 'a');
    const std::string fits(LobbyDatabase::max_text_bytes, 'a');
    lobby.add_room("big", {{"C0", big}});
    lobby.add_room("fits", {{"C0", fits}});
    lobby.add_room(big, {{"C0", "x"}});
    expect_filters(lobby, {
                              {"1 = 1", {"big", "fits"}},  // the oversize id reads as NULL
                              {"C0 IS NULL", {"big"}},
                              {"C0 LIKE 'a%'", {"fits"}},
                              {"C0 >= 'a'", {"fits"}},
                              {"length(C0) = 4096", {"fits"}},
                              {"C0 != 'b'", {"fits"}},
                              {"C0 = 'x'", {}},
                              {"__id LIKE 'a%'", {}},
                          });
}

// Every query runs under a wall-clock deadline: a scan cut off there fails as interrupted and never
// returns the rooms it had found so far.
TEST(SqlLobbyLimits, DeadlineUnderInjectedClock) {
    support::FakeClock clock;
    SqlLobby lobby;
    for (int i = 0; i < 3000; ++i) {
        lobby.add_room("r" + std::to_string(i), {{"C0", "abc"}, {"C1", i}});
    }
    EXPECT_EQ(lobby.query("C0 = 'abc'").size(), 100u);  // clock standing still: no deadline

    clock.advance_per_read_ns(100'000);  // 0.1 ms per reading
    for (const char* filter :
         {"C0 = 'abc'", "C0 LIKE 'a%'", "C1 != -1", "C1 * 2 >= 0", "__id = 'r1' AND C0 = 'x'; C1 >= 0"}) {
        SCOPED_TRACE(filter);
        const std::int64_t before = clock.now_ns();
        EXPECT_EQ(lobby.refusal(filter), "SQL execution failed: interrupted");
        // Cut off close to the deadline, not after the whole lobby was read.
        EXPECT_LE(clock.now_ns() - before, LobbyDatabase::query_deadline_us * 1000 + 1'000'000);
    }

    // The deadline covers the whole filter: each of these scans fits alone, two of them do not.
    clock.advance_per_read_ns(30'000);
    EXPECT_EQ(lobby.query("C0 = 'zz'"), Ids{});
    EXPECT_EQ(lobby.refusal("C0 = 'zz'; C0 = 'abc'"), "SQL execution failed: interrupted");

    clock.advance_per_read_ns(0);
    EXPECT_EQ(lobby.query("__id = 'r5'"), Ids{"r5"});
    EXPECT_EQ(lobby.query("C1 != -1").size(), 100u);
}

// The step budget is 140 steps per room of the lobby: a condition that costs more than that per
// room is interrupted even when the clock allows it.
TEST(SqlLobbyLimits, StepBudgetPerRoom) {
    support::FakeClock clock;
    SqlLobby lobby;
    lobby.add_room("r", {{"C1", 1}});
    std::string in_list = "C1 IN (";
    for (int i = 0; i < 400; ++i) {
        in_list += std::to_string(i) + (i < 399 ? "," : ")");
    }
    EXPECT_EQ(lobby.refusal(in_list), "SQL execution failed: interrupted");
    EXPECT_EQ(lobby.query("C1 IN (1, 2, 3)"), Ids{"r"});
}

TEST(SqlLobbyLimits, EmptyLobbyAnswersEmpty) {
    support::FakeClock clock;
    SqlLobby lobby;
    EXPECT_EQ(lobby.query("1 = 1"), Ids{});
    EXPECT_EQ(lobby.query("C0 = 'x'; __id = 'y'"), Ids{});
}

// The filter text is scanned once, keywords as whole runs of word characters; the answers are those
// of a case-insensitive \b(...)\b search.
TEST(SqlKeywordTest, WholeWordsInAnyCase) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {"select", true},
        {"SELECT", true},
        {"sElEcT", true},
        {"(select)", true},
        {"a.select.b", true},
        {"x-select", true},
        {"1select", false},
        {"_select", false},
        {"select_", false},
        {"selected", false},
        {"preselect", false},
        {"selec t", false},
        {"exec", true},
        {"execute", true},
        {"executed", false},
        {"alter create delete drop insert merge update union", true},
        {"ALTER", true},
        {"merged drops", false},
        {"\xc3\xa9select\xc3\xa9", true},  // non-ASCII bytes are not word characters
        {std::string(40000, 'a'), false},
        {std::string(40000, 'a') + " union", true},
    };
    for (const auto& [text, excluded] : cases) {
        EXPECT_EQ(has_excluded_keyword(text), excluded) << text.substr(0, 60);
    }
}

// The same answers as the regular expression the linear test replaces, on generated texts made of
// keyword fragments, word characters, separators and non-ASCII bytes.
TEST(SqlKeywordTest, AgreesWithTheRegularExpression) {
    const std::regex excluded(
        "\\b(ALTER|CREATE|DELETE|DROP|EXEC|EXECUTE|INSERT|MERGE|SELECT|UPDATE|UNION)\\b",
        std::regex::ECMAScript | std::regex::icase);
    const std::vector<std::string> pieces = {"select", "SeLeCt", "union", "drop", "exec",     "ute",
                                             "ed",     "s",      "_",     "1",    "a",        " ",
                                             ".",      "'",      "(",     "--",   "\xc3\xa9", "\x80"};
    std::mt19937 random(19);
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        const int count = static_cast<int>(random() % 6);
        for (int k = 0; k < count; ++k) {
            text += pieces[random() % pieces.size()];
        }
        ASSERT_EQ(has_excluded_keyword(text), std::regex_search(text, excluded)) << text;
    }
}

}  // namespace
}  // namespace server
