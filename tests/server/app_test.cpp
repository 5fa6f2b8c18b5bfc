/*
 * Tests how applications are looked up, shared and dropped by the server manager, and how their
 * settings are filled in. A lookup by id and version returns a shared App; the registry does not
 * keep it alive, so the entry goes when the last holder lets go and a later lookup reads the
 * settings again. Most tests make a manager without ports, some with a settings database in a
 * temporary directory where rows are added after the manager exists. The last two tests cover the
 * parameter keys that carry an application's identity and the string hash used for registry
 * lookups.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app.hpp"
#include "server_manager.hpp"
#include "sqlite.hpp"
#include "support/server_connection.hpp"
#include "support/server_process.hpp"
#include "support/settings_db.hpp"
#include "tavix/server/string_hash.hpp"

namespace {

using server::App;
using server::AppSettings;
using server::ServerManager;
using support::run_sql;
using tavix::ser::Dictionary;
using tavix::ser::Value;

// Sets just the two application fields, so one helper serves both GameKey and LobbyKey for manager
// lookups.
template <class Key>
Key key_of(std::string_view id, std::string_view version) {
    Key key;
    key.app_id = id;
    key.app_version = version;
    return key;
}

// A manager without ports; with `database` it opens a settings file of its own.
struct Registry : ::testing::Test {
    // Reads `file` at the time of the call, so a test that wants another database must assign it
    // first. Without `database` the settings path is left as the quiet configuration has it.
    std::unique_ptr<ServerManager> make(bool database, std::uint32_t max_game_peers = 0,
                                        std::uint32_t footprint_bytes = 750000,
                                        std::uint32_t footprint_complexity = 75000,
                                        bool exceed_kill = false) {
        auto config = support::quiet_config();
        if (database) {
            config.SettingsDatabase = file;
        }
        config.MaxGamePeers = max_game_peers;
        config.MaxRoomFootprintBytes = footprint_bytes;
        config.MaxRoomFootprintComplexity = footprint_complexity;
        config.MaxRoomFootprintExceedKill = exceed_kill;
        return std::make_unique<ServerManager>(std::move(config));
    }

    support::TempDir dir;
    // Depends on dir being declared, and so initialised, before it.
    std::string file = dir.path() + "/settings.db";
};

TEST_F(Registry, SamePairGivesTheSameAppAndReadsSettingsOnce) {
    auto manager = make(true);
    // Nothing in the test creates the app_settings table, so the manager has to be made before a
    // row can be inserted.
    run_sql(file, "INSERT INTO app_settings (appid, max_peers) VALUES ('game', 10);");
    // Later counts are taken as differences from this value, so queries made during setup do not
    // matter.
    const auto queries_before = manager->settings->app_settings_queries;

    auto first = App::get(*manager, "game", "1.0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, "game");
    EXPECT_EQ(first->version, "1.0");
    EXPECT_EQ(first->settings.appid, "game");
    EXPECT_EQ(first->settings.max_peers, 10u);
    auto second = App::get(*manager, "game", "1.0");
    EXPECT_EQ(second, first);
    // Two lookups cost one query: the second found the living App and did not touch the database.
    EXPECT_EQ(manager->settings->app_settings_queries - queries_before, 1u);

    // A changed row reaches the application only through a new App, once the last holder let go.
    run_sql(file, "UPDATE app_settings SET max_peers = 20 WHERE appid = 'game';");
    // The App returned here is a temporary that dies with the statement; it is `first` and
    // `second` that keep the old settings in use.
    EXPECT_EQ(App::get(*manager, "game", "1.0")->settings.max_peers, 10u);
    second.reset();
    EXPECT_EQ(App::get(*manager, "game", "1.0")->settings.max_peers, 10u);
    // This was the last holder, so the App is destroyed and its registry entry goes with it; the
    // next lookup builds a new one and sees 20.
    first.reset();
    EXPECT_TRUE(manager->apps.empty());
    auto renewed = App::get(*manager, "game", "1.0");
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->settings.max_peers, 20u);
    EXPECT_EQ(manager->settings->app_settings_queries - queries_before, 2u);
}

TEST_F(Registry, TwoVersionsAreTwoApps) {
    auto manager = make(false);
    auto v1 = App::get(*manager, "game", "1.0");
    auto v2 = App::get(*manager, "game", "2.0");
    ASSERT_TRUE(v1 && v2);
    EXPECT_NE(v1, v2);
    EXPECT_EQ(manager->apps.size(), 2u);
    // The id and version texts are not confused across the pair.
    auto swapped = App::get(*manager, "1.0", "game");
    EXPECT_NE(swapped, v1);
    EXPECT_EQ(manager->apps.size(), 3u);
}

TEST_F(Registry, NoRowAndNoFallbackGivesNothingAndLeavesNoEntry) {
    auto manager = make(true);
    // A failed lookup must not leave an empty entry behind, whether it comes through App::get or
    // through the manager.
    EXPECT_FALSE(App::get(*manager, "game", "1.0"));
    EXPECT_TRUE(manager->apps.empty());
    EXPECT_FALSE(manager->get_app(key_of<server::GameKey>("game", "1.0")));
    EXPECT_TRUE(manager->apps.empty());

    // The row with the id 'unknown' serves applications that have no row of their own. The failed
    // lookups above were not remembered, so the new row takes effect at once.
    run_sql(file, "INSERT INTO app_settings (appid, max_peers) VALUES ('unknown', 4);");
    auto fallback = App::get(*manager, "game", "1.0");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->settings.appid, "unknown");
    EXPECT_EQ(fallback->settings.max_peers, 4u);
}

// A database error leaves App::get, and the App dropped on the way erases its entry.
TEST_F(Registry, DatabaseErrorPropagatesAndLeavesNoEntry) {
    // The file then exists but holds only this table, so the lookup of application settings fails
    // with an SQL error.
    run_sql(file, "CREATE TABLE t (x);");
    auto config = support::quiet_config();
    config.SettingsDatabase = file + ":ro";
    ServerManager manager(std::move(config));
    EXPECT_THROW(App::get(manager, "game", "1.0"), server::sqlite::error);
    EXPECT_TRUE(manager.apps.empty());
}

TEST_F(Registry, SettingsAreCompletedFromTheConfiguration) {
    // The first four fields after the name are input, the rest are expected settings. The 9000 and
    // 800 in the table are the footprint limits passed to make() below; they appear where the row
    // gives no value. Zero bytes stay 0 and a complexity of -2 becomes 0. The action is 2 when
    // exceed_kill is set and 1 otherwise, unless the row has a nonzero action of its own.
    struct Case {
        const char* name;
        const char* row;  // columns and values of the application's row; null: no database
        std::uint32_t max_game_peers;
        bool exceed_kill;
        std::uint32_t peers_per_game;
        std::uint32_t bytes;
        std::uint32_t complexity;
        std::int32_t action;
    };
    const Case cases[] = {
        {"no database", nullptr, 16, false, 16, 9000, 800, 1},
        {"no database, exceed kill", nullptr, 4, true, 4, 9000, 800, 2},
        {"no database, MaxGamePeers 300 counts as 0", nullptr, 300, false, 0, 9000, 800, 1},
        {"row of zeros and NULLs", "(appid) VALUES ('game')", 16, true, 16, 9000, 800, 2},
        {"row with its own values",
         "(appid, max_peers_per_game, max_room_footprint_bytes, "
         "max_room_footprint_complexity, max_room_footprint_exceed_action) "
         "VALUES ('game', 3, 100, 50, 1)",
         16, true, 3, 100, 50, 1},
        {"footprint bytes 0 keeps 0",
         "(appid, max_room_footprint_bytes, max_room_footprint_complexity) "
         "VALUES ('game', 0, -2)",
         16, false, 16, 0, 0, 1},
        {"exceed action 0 is derived", "(appid, max_room_footprint_exceed_action) VALUES ('game', 0)", 16,
         true, 16, 9000, 800, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh database, so rows cannot carry over. The directory is declared
        // before the manager and thus removed after it.
        support::TempDir case_dir;
        file = case_dir.path() + "/settings.db";
        auto manager = make(c.row != nullptr, c.max_game_peers, 9000, 800, c.exceed_kill);
        if (c.row) {
            run_sql(file, std::string("INSERT INTO app_settings ") + c.row + ";");
        }
        auto app = App::get(*manager, "game", "1.0");
        ASSERT_TRUE(app);
        const AppSettings& s = app->settings;
        EXPECT_EQ(s.max_peers_per_game, c.peers_per_game);
        EXPECT_EQ(s.max_room_footprint_bytes, c.bytes);
        EXPECT_EQ(s.max_room_footprint_complexity, c.complexity);
        EXPECT_EQ(s.max_room_footprint_exceed_action, c.action);
        // Never completed: 0 stays "no limit".
        EXPECT_EQ(s.max_peers, 0u);
        EXPECT_EQ(s.max_game_count, 0u);
        // With a database the values come from column defaults, without one from the defaults of
        // the settings themselves, and the two sets differ.
        if (!c.row) {
            // Without a database every application is Weak with mode Allow and no prefix.
            EXPECT_EQ(s.appid, "");
            EXPECT_EQ(s.auth_mode, 0);
            EXPECT_EQ(s.custom_anonymous_uid_mode, 0);
            EXPECT_EQ(s.anonymous_uid_prefix, "");
            EXPECT_TRUE(s.allow_find_friends && s.allow_change_master);
        } else {
            EXPECT_EQ(s.auth_mode, 1);  // the column defaults
            EXPECT_EQ(s.custom_anonymous_uid_mode, 2);
            EXPECT_EQ(s.anonymous_uid_prefix, "anon-");
        }
    }
}

TEST_F(Registry, FindAndGetAllSeeOnlyLiveApps) {
    auto manager = make(false);
    EXPECT_FALSE(App::find(*manager, "a", "1"));
    auto a = App::get(*manager, "a", "1");
    auto b = App::get(*manager, "b", "1");
    EXPECT_EQ(App::find(*manager, "a", "1"), a);
    EXPECT_EQ(manager->get_app(key_of<server::LobbyKey>("a", "1"), ServerManager::AppLookup::existing), a);
    EXPECT_EQ(a->lock_self(), a);

    auto all = App::get_all(*manager);
    // The registry promises no order, so both lists are sorted by pointer before they are
    // compared.
    std::sort(all.begin(), all.end());
    auto expected = std::vector<std::shared_ptr<App>>{a, b};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
    // The vectors hold shared pointers too. Unless they are cleared, resetting `a` below would not
    // release the App and it would still be found.
    all.clear();
    expected.clear();

    a.reset();
    EXPECT_FALSE(App::find(*manager, "a", "1"));
    EXPECT_FALSE(manager->get_app(key_of<server::LobbyKey>("a", "1"), ServerManager::AppLookup::existing));
    EXPECT_EQ(App::get_all(*manager), std::vector<std::shared_ptr<App>>{b});
    EXPECT_EQ(manager->apps.size(), 1u);
    // The finding form never creates.
    EXPECT_EQ(manager->apps.count(server::AppKey{"a", "1"}), 0u);
}

TEST_F(Registry, GetAppCopiesTheKeyTexts) {
    auto manager = make(false);
    std::string id = "game";
    std::string version = "1.0";
    auto app = manager->get_app(key_of<server::GameKey>(id, version));
    ASSERT_TRUE(app);
    // The registry owns its texts: the caller's may change.
    id = "XXXX";
    version = "YYY";
    EXPECT_EQ(app->id, "game");
    EXPECT_EQ(app->version, "1.0");
    EXPECT_EQ(app->key(), App::Identity("game", "1.0"));
}

TEST(AppIdentity, WriteAndReadTheParameterKeys) {
    auto manager = std::make_unique<ServerManager>(support::quiet_config());
    auto app = App::get(*manager, "game", "1.0");
    // Starts with a wrong value under 224 and an unrelated entry under 1: writing must replace the
    // first and leave the second alone.
    Dictionary parameters{{224, Value(7)}, {1, Value("other")}};
    app->write_identity(parameters);
    EXPECT_EQ(parameters.get_or_null(224), Value("game"));
    EXPECT_EQ(parameters.get_or_null(220), Value("1.0"));
    EXPECT_EQ(parameters.get_or_null(1), Value("other"));
    EXPECT_EQ(App::key_from_parameters(parameters), App::Identity("game", "1.0"));

    struct Case {
        const char* name;
        Dictionary parameters;
        App::Identity expected;
    };
    // An absent key yields an empty text and no error, whereas a present key of the wrong type
    // throws, as checked after the loop.
    const Case cases[] = {
        {"neither key", Dictionary{{1, Value("x")}}, {"", ""}},
        {"id only", Dictionary{{224, Value("a")}}, {"a", ""}},
        {"version only", Dictionary{{220, Value("2")}}, {"", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(App::key_from_parameters(c.parameters), c.expected);
    }
    EXPECT_THROW(App::key_from_parameters(Dictionary{{224, Value(5)}}), std::bad_variant_access);
    // The id is valid here, so the exception can only come from the version.
    EXPECT_THROW(App::key_from_parameters(Dictionary{{224, Value("a")}, {220, Value(1.5)}}),
                 std::bad_variant_access);
}

// FNV-1a 64 and the pair fold, against values worked out by hand.
TEST(StringHash, FnvAndPairValues) {
    using server::string_hash;
    struct Case {
        const char* text;
        std::uint64_t hash;
    };
    // The empty text gives the starting value of FNV-1a unchanged, since no byte is mixed in.
    for (const auto& c : {Case{"", 0xcbf29ce484222325ULL}, Case{"a", 0xaf63dc4c8601ec8cULL},
                          Case{"foobar", 0x85944171f73967e8ULL}, Case{"unknown", 0x498865c7bd1f3959ULL}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(string_hash::hash(c.text), c.hash);
        EXPECT_EQ(string_hash{}(std::string(c.text)), c.hash);
    }
    EXPECT_EQ(string_hash::hash("", ""), 0x3064e1dbcfc8cdc2ULL);
    // The same two texts in either order hash differently, so swapping id and version does not
    // collide here.
    EXPECT_EQ(string_hash::hash("a", "1.0"), 0xe52e9901de60d822ULL);
    EXPECT_EQ(string_hash::hash("1.0", "a"), 0x656cca012de23d2bULL);
    // Owned and viewed pairs hash alike, so the registry can be searched without copies.
    EXPECT_EQ(string_hash{}(server::AppKey{"a", "1.0"}),
              string_hash{}(std::pair<std::string_view, std::string_view>{"a", "1.0"}));
    // Bytes above 0x7f are taken unsigned.
    EXPECT_EQ(string_hash::hash("\xff"), (0xcbf29ce484222325ULL ^ 0xffULL) * 0x100000001b3ULL);
}

}  // namespace
