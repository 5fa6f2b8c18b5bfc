/*
 * Opens real SQLite files through SettingsManager to check how the text after the path becomes
 * open flags, how the schema is migrated, and how lookups fall back from an app's own row to the
 * "unknown" one. Each test prepares a file in its own temporary directory with plain SQL or
 * permission bits, then constructs the manager, which resolves the text, opens the file and,
 * unless the target is read-only, migrates it. Results are read either through the manager or over
 * a second connection to the same file. Managers sit in inner blocks where the connection must be
 * closed before the file is inspected.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "settings_manager.hpp"
#include "sqlite.hpp"
#include "support/server_process.hpp"
#include "support/settings_db.hpp"

namespace {

namespace fs = std::filesystem;
using server::AppSettings;
using server::SettingsManager;
using support::run_sql;
using support::schema_versions;
using support::TempDir;

// The expected flags are built from these by OR and compared for equality, so a flag too many
// fails a case just as a missing one does.
constexpr int RO = SQLITE_OPEN_READONLY;
constexpr int RW = SQLITE_OPEN_READWRITE;
constexpr int CREATE = SQLITE_OPEN_CREATE;

// The effective user id is what the kernel checks permissions against, so this tells whether
// cleared write bits will stop an open.
bool running_as_root() {
    return ::geteuid() == 0;
}

// SQLite keeps this setting per connection and not in the file, so it has to be asked on the
// manager's own connection; a second one would report its own state.
bool foreign_keys_on(server::sqlite::database& db) {
    server::sqlite::statement query(db, "PRAGMA foreign_keys");
    return query.step() && query.column_int(0) == 1;
}

// Binary mode keeps the bytes unchanged for whole-file comparison. A file that cannot be opened
// yields an empty string, not an error.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole mode instead of adding bits, so the result doesn't depend on the process
// umask. This overload throws if the change fails.
void set_mode(const std::string& path, fs::perms perms) {
    fs::permissions(path, perms, fs::perm_options::replace);
}

// Mode 0444: the owner-write bit that decides writability is clear.
const fs::perms read_only_file = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
// Mode 0555: the execute bits stay, because without them files inside the directory could not be
// reached at all, while creating or deleting entries is refused.
const fs::perms read_only_dir =
    read_only_file | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
// Mode 0755, put back after a case so that the directory's entries can be deleted again.
const fs::perms writable_dir = read_only_dir | fs::perms::owner_write;

// Every case opens a real file in a fresh directory: "f.db" names it; `prepare` shapes the file
// and directory first; the text is "<dir>/" + `text`.
struct PathCase {
    // Shown by SCOPED_TRACE, so a failure inside the loop names its case.
    const char* name;
    const char* text;
    // A plain function pointer: lambdas in the table must capture nothing, and get the directory
    // as their argument.
    void (*prepare)(const std::string& dir);
    const char* opened;  // the file SQLite is given, relative to the directory ("" for none)
    // Expected twice: from resolving the text alone, and from the opened manager.
    int flags;
    // Also decides the foreign key expectation: enforcement is on exactly where this is false.
    bool read_only;
    // True expects versions 1, 2 and 3 to be recorded; false expects none, since the prepared
    // files hold only an unrelated table.
    bool migrated;
    // Whether a write must get through the permission bits, which stop nobody when run as root.
    bool needs_root = false;
};

// Read-only opens need an existing file, and creating a table makes SQLite write a real one. The
// table is not part of the settings schema, so it cannot pass for a migrated file.
void empty_database(const std::string& dir) {
    run_sql(dir + "/f.db", "CREATE TABLE t (x);");
}
// Leaves the directory empty, so the open itself has to create the file.
void nothing(const std::string&) {}

// Options are peeled off after the file name and the rest is the path. For "f.db:ro:rw:ro" the
// last option leaves the flags at RO. For "f.db:bogus:ro" only ":ro" is an option, so the file is
// "f.db:bogus". Without :ro or :rw, the owner-write bit chooses between RO and RW | CREATE, as the
// two harmless-option cases on read-only files and directories show.
TEST(SettingsDatabasePath, OptionsFlagsAndMigration) {
    const PathCase cases[] = {
        {"no option", "f.db", nothing, "f.db", RW | CREATE, false, true},
        {":ro", "f.db:ro", empty_database, "f.db", RO, true, false},
        {":rw on a file whose owner-write bit is clear", "f.db:rw",
         [](const std::string& dir) {
             // The content must be written first; once the bit is clear, an ordinary user could no
             // longer create the table.
             empty_database(dir);
             set_mode(dir + "/f.db", read_only_file);
         },
         "f.db", RW | CREATE, false, true, true},
        {":nocreate:ro", "f.db:nocreate:ro", empty_database, "f.db", RO, true, false},
        {":ro:nocreate", "f.db:ro:nocreate", empty_database, "f.db", RO, true, false},
        {":memory", "f.db:memory", nothing, "", RW | CREATE | SQLITE_OPEN_MEMORY, false, true},
        {":bogus:ro opens the file named up to :bogus", "f.db:bogus:ro",
         [](const std::string& dir) { run_sql(dir + "/f.db:bogus", "CREATE TABLE t (x);"); }, "f.db:bogus",
         RO, true, false},
        {"a trailing ':' is part of the name", "f.db:", nothing, "f.db:", RW | CREATE, false, true},
        {"a repeated option acts again, in text order", "f.db:ro:rw:ro", empty_database, "f.db", RO, true,
         false},
        {"nomutex and fullmutex: the later one wins", "f.db:nomutex:fullmutex", nothing, "f.db",
         RW | CREATE | SQLITE_OPEN_FULLMUTEX, false, true},
        {"sharedcache", "f.db:sharedcache", nothing, "f.db", RW | CREATE | SQLITE_OPEN_SHAREDCACHE, false,
         true},
        // The file's own bit decides, not the directory's: the option names no file.
        {"a harmless option on a writable file in a read-only directory", "f.db:nomutex",
         [](const std::string& dir) {
             // The file has to exist before the directory is closed to new entries. Its own write
             // bit stays set, which is why the expected flags are still RW | CREATE.
             empty_database(dir);
             set_mode(dir, read_only_dir);
         },
         "f.db", RW | CREATE | SQLITE_OPEN_NOMUTEX, false, true, true},
        {"a harmless option on a read-only file in a writable directory", "f.db:privatecache",
         [](const std::string& dir) {
             // The mirror image of the previous case: the directory would allow writing, but the
             // file's cleared bit wins and the target becomes read-only without any :ro.
             empty_database(dir);
             set_mode(dir + "/f.db", read_only_file);
         },
         "f.db", RO | SQLITE_OPEN_PRIVATECACHE, true, false},
        {"options are case-sensitive", "f.db:RO", nothing, "f.db:RO", RW | CREATE, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.prepare(dir.path());
        const std::string text = dir.path() + "/" + c.text;
        // Resolved after prepare, because the answer depends on the permission bits, and before
        // the manager is constructed, because that may create the file.
        const auto target = server::resolve_database_target(text);
        EXPECT_EQ(target.flags, c.flags);
        EXPECT_EQ(target.read_only, c.read_only);
        // The in-memory case has no file whose path could be compared.
        if (*c.opened != '\0') {
            EXPECT_EQ(target.path, dir.path() + "/" + c.opened);
        }
        // Resolution only looks at mode bits, but migrating must write the file and a journal
        // beside it, which these modes deny to ordinary users. They stop here with the resolution
        // checked, after the directory is made writable again.
        if (c.needs_root && !running_as_root()) {
            set_mode(dir.path(), writable_dir);
            continue;
        }
        {
            // The inner block closes this connection before the directory and the file are
            // examined below.
            SettingsManager manager(text);
            EXPECT_EQ(manager.open_flags(), c.flags);
            EXPECT_EQ(manager.read_only(), c.read_only);
            EXPECT_EQ(foreign_keys_on(manager.database()), !c.read_only);
            EXPECT_EQ(schema_versions(manager.database()),
                      c.migrated ? std::vector<int>({1, 2, 3}) : std::vector<int>{});
        }
        if (*c.opened == '\0') {
            // Only the directory's own files: an in-memory database leaves nothing behind.
            EXPECT_TRUE(fs::is_empty(dir.path()));
        } else if (c.migrated) {
            // Reads over a new connection, proving that the versions were committed to the file
            // under the expected name and not just visible to the manager.
            EXPECT_EQ(schema_versions(dir.path() + "/" + c.opened), std::vector<int>({1, 2, 3}));
        }
        set_mode(dir.path(), writable_dir);
    }
}

// The steps build on one directory: first no file, then a file with its write bit cleared, then a
// missing name in a closed directory. No step is skipped for root, since the answer comes from the
// mode bits and not from an attempted write.
TEST(SettingsDatabasePath, WritabilityFollowsTheOwnerWriteBit) {
    TempDir dir;
    const std::string file = dir.path() + "/f.db";
    EXPECT_TRUE(server::is_writable(file));  // missing: the directory decides
    run_sql(file, "CREATE TABLE t (x);");
    set_mode(file, read_only_file);
    EXPECT_FALSE(server::is_writable(file));
    set_mode(dir.path(), read_only_dir);
    // A missing file can only be written by creating it, so the closed directory makes the answer
    // false.
    EXPECT_FALSE(server::is_writable(dir.path() + "/missing.db"));
    set_mode(dir.path(), writable_dir);
    // A directory that cannot be found has unknown permissions: the open reports the failure.
    EXPECT_TRUE(server::is_writable(dir.path() + "/no/such/dir/f.db"));
}

TEST(SettingsDatabaseOpen, FailuresThrowTheDatabaseError) {
    TempDir dir;
    // A missing file without CREATE: SQLite's open fails.
    try {
        // The :ro option drops CREATE along with write access, so SQLite may not make the file.
        SettingsManager manager(dir.path() + "/missing.db:ro");
        // FAIL records a failure and returns from the test; it is reached only if the constructor
        // did not throw.
        FAIL() << "opened a missing file read-only";
    } catch (const server::sqlite::error& e) {
        EXPECT_STREQ(e.what(), "can't connect database");
    }
    // CREATE makes a missing file but never its parent directories, so this fails even with the
    // default flags.
    EXPECT_THROW(SettingsManager(dir.path() + "/no/such/dir/f.db"), server::sqlite::error);

    // A file that is not a database opens, then fails at the first migration statement.
    dir.write("junk.db", std::string(4096, 'x'));
    // SQLite does not read the header while opening, so 4096 bytes of 'x' are only rejected once a
    // statement touches the file.
    try {
        SettingsManager manager(dir.path() + "/junk.db");
        FAIL() << "migrated a file that is not a database";
    } catch (const server::sqlite::error& e) {
        EXPECT_NE(std::string(e.what()).find("file is not a database"), std::string::npos) << e.what();
    }
}

TEST(SettingsDatabaseMigration, FreshFileGetsTheWholeSchema) {
    TempDir dir;
    const std::string file = dir.path() + "/f.db";
    {
        SettingsManager manager(file);
        EXPECT_EQ(schema_versions(manager.database()), std::vector<int>({1, 2, 3}));
        // The list is compared exactly, so a migration that adds a table or an index needs its
        // name added here in sorted position.
        EXPECT_EQ(support::schema_objects(manager.database()),
                  std::vector<std::string>({"app_settings", "auth_providers", "idx_app_settings_appid",
                                            "idx_auth_providers_appid_type", "schema_migrations"}));
    }
    // Every column of the current schema, and the table defaults of a bare row.
    run_sql(file, "INSERT INTO app_settings (appid) VALUES ('a');");
    // Raw columns are read over a separate connection, so these are the table's own defaults, with
    // no clamping or NULL handling by the manager in between.
    server::sqlite::database db(file, RO);
    server::sqlite::statement row(
        db,
        "SELECT auth_mode, allow_find_friends, custom_anonymous_uid_mode, "
        "anonymous_uid_prefix, max_peers, max_peers_per_game, max_game_count, "
        "allow_change_master, max_room_footprint_bytes, max_room_footprint_complexity, "
        "max_room_footprint_exceed_action FROM app_settings");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column_int(0), 1);
    EXPECT_EQ(row.column_int(1), 1);
    EXPECT_EQ(row.column_int(2), 2);
    EXPECT_EQ(row.column_text(3), "anon-");
    EXPECT_EQ(row.column_int(4) + row.column_int(5) + row.column_int(6), 0);
    EXPECT_EQ(row.column_int(7), 1);
    // The footprint columns default to NULL, not 0, because a stored 0 is a real limit, while NULL
    // reads as unset_limit.
    EXPECT_TRUE(row.column_is_null(8) && row.column_is_null(9) && row.column_is_null(10));
}

// A second open must not run a script again: the file stays byte for byte as it was.
TEST(SettingsDatabaseMigration, SecondOpenRunsNoScript) {
    TempDir dir;
    const std::string file = dir.path() + "/f.db";
    { SettingsManager manager(file); }
    run_sql(file, "INSERT INTO app_settings (appid, max_peers) VALUES ('a', 5);");
    // Taken after the insert, so the second open is compared with a file that already holds a row,
    // which a repeated script might disturb.
    const auto before = read_bytes(file);
    { SettingsManager manager(file); }
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(schema_versions(file), std::vector<int>({1, 2, 3}));
}

TEST(SettingsDatabaseMigration, OldFilesGainTheLaterColumns) {
    struct Case {
        const char* name;
        // False leaves the file at version 1, so scripts 2 and 3 must run; true brings it to
        // version 2 by hand, so only script 3 may.
        bool at_version2;
    };
    for (const Case c : {Case{"version 1", false}, Case{"version 2", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir.path() + "/f.db";
        support::write_version1_database(file);
        run_sql(file, "INSERT INTO app_settings (appid, auth_mode, max_peers) VALUES ('old', 2, 7);");
        if (c.at_version2) {
            // The value is set to 0 because the column's default is 1: only a preserved row can
            // then read false. The version row matters as well; without it script 2 would run
            // again and fail on the duplicate column.
            run_sql(file,
                    "ALTER TABLE app_settings ADD COLUMN allow_change_master INTEGER NOT NULL DEFAULT 1;"
                    "UPDATE app_settings SET allow_change_master = 0;"
                    "INSERT INTO schema_migrations (version) VALUES (2);");
        }
        SettingsManager manager(file);
        EXPECT_EQ(schema_versions(manager.database()), std::vector<int>({1, 2, 3}));
        const auto old = manager.get_app_settings("old");
        ASSERT_TRUE(old.has_value());
        EXPECT_EQ(old->auth_mode, 2);
        EXPECT_EQ(old->max_peers, 7u);
        // From version 1 the column is new and takes its default 1, so true; from version 2 the
        // stored 0 must survive, so false.
        EXPECT_EQ(old->allow_change_master, !c.at_version2);
        EXPECT_EQ(old->max_room_footprint_bytes, AppSettings::unset_limit);
        EXPECT_EQ(old->max_room_footprint_complexity, AppSettings::unset_limit);
        EXPECT_EQ(old->max_room_footprint_exceed_action, 0);
    }
}

// A script that fails must leave the file as it was, not at a version whose script never applied.
TEST(SettingsDatabaseMigration, FailingScriptRollsTheWholeRunBack) {
    TempDir dir;
    const std::string file = dir.path() + "/f.db";
    support::write_version1_database(file);
    // Adds script 2's column without recording version 2, so the migration starts at script 2 and
    // hits a duplicate column.
    run_sql(file, "ALTER TABLE app_settings ADD COLUMN allow_change_master INTEGER NOT NULL DEFAULT 1;");
    const auto before = read_bytes(file);
    try {
        SettingsManager manager(file);
        FAIL() << "a failing migration was not reported";
    } catch (const server::sqlite::error& e) {
        EXPECT_NE(std::string(e.what()).find("duplicate column name: allow_change_master"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(schema_versions(file), std::vector<int>({1}));
    // Equal bytes rule out leftovers that the version list would not show, such as a column from a
    // half-applied script.
    EXPECT_EQ(read_bytes(file), before);
}

// Lookup tests start from a file that is already migrated and closed, so they can insert rows with
// plain SQL before or after opening the manager.
struct SettingsLookup : ::testing::Test {
    void SetUp() override {
        file = dir.path() + "/settings.db";
        { SettingsManager migrate(file); }
    }
    // Emplacing destroys an earlier manager first, so a reference from a previous call becomes
    // invalid.
    SettingsManager& open() { return manager.emplace(file); }

    // Declared before the manager because members are destroyed in reverse order: the connection
    // closes before the directory object goes.
    TempDir dir;
    std::string file;
    // Optional because the path is known only once SetUp has run.
    std::optional<SettingsManager> manager;
};

TEST_F(SettingsLookup, OwnRowThenUnknownFallbackThenNothing) {
    // The values differ from the column defaults, so a field that was not read from its column
    // would show up.
    run_sql(file,
            "INSERT INTO app_settings (appid, auth_mode, allow_find_friends, custom_anonymous_uid_mode, "
            "anonymous_uid_prefix, max_peers, max_peers_per_game, max_game_count, allow_change_master, "
            "max_room_footprint_bytes, max_room_footprint_complexity, max_room_footprint_exceed_action) "
            "VALUES ('game', 2, 0, 1, 'guest-', 100, 8, 20, 0, 5000, 600, 1);");
    auto& settings = open();
    auto own = settings.get_app_settings("game");
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->appid, "game");
    EXPECT_EQ(own->auth_mode, 2);
    EXPECT_FALSE(own->allow_find_friends);
    EXPECT_EQ(own->custom_anonymous_uid_mode, 1);
    EXPECT_EQ(own->anonymous_uid_prefix, "guest-");
    EXPECT_EQ(own->max_peers, 100u);
    EXPECT_EQ(own->max_peers_per_game, 8u);
    EXPECT_EQ(own->max_game_count, 20u);
    EXPECT_FALSE(own->allow_change_master);
    EXPECT_EQ(own->max_room_footprint_bytes, 5000u);
    EXPECT_EQ(own->max_room_footprint_complexity, 600u);
    EXPECT_EQ(own->max_room_footprint_exceed_action, 1);

    // Neither a row of its own nor an "unknown" row.
    EXPECT_FALSE(settings.get_app_settings("other").has_value());
    EXPECT_FALSE(settings.get_app_settings("unknown").has_value());

    // Inserted over another connection while the manager is open: the "other" lookup that just
    // found nothing must now succeed, so a miss may not be remembered.
    run_sql(file, "INSERT INTO app_settings (appid, max_peers) VALUES ('unknown', 3);");
    auto fallback = settings.get_app_settings("other");
    ASSERT_TRUE(fallback.has_value());
    // The result carries the id of the row that answered, not the one asked for; callers can tell
    // a fallback by it.
    EXPECT_EQ(fallback->appid, "unknown");
    EXPECT_EQ(fallback->max_peers, 3u);
    // Case-sensitive: "Unknown" is an ordinary id that falls back to "unknown".
    ASSERT_TRUE(settings.get_app_settings("Unknown").has_value());
    EXPECT_EQ(settings.get_app_settings("Unknown")->appid, "unknown");
}

TEST_F(SettingsLookup, StoredValuesAreClampedAndConverted) {
    struct Case {
        const char* name;
        const char* columns;
        const char* values;
        void (*check)(const AppSettings&);
    };
    // Modes and the exceed action are clamped to the nearest end of 0 to 2, so 7 reads 2 and -3
    // reads 0. Footprint limits stop at 0 from below, and NULL is kept apart from 0. The peer
    // limit is converted instead of clamped: -1 becomes 2^32 - 1 = 4294967295.
    const Case cases[] = {
        {"auth_mode 7 reads 2", "auth_mode", "7", [](const AppSettings& s) { EXPECT_EQ(s.auth_mode, 2); }},
        {"auth_mode -3 reads 0", "auth_mode", "-3", [](const AppSettings& s) { EXPECT_EQ(s.auth_mode, 0); }},
        {"uid mode 5 reads 2", "custom_anonymous_uid_mode", "5",
         [](const AppSettings& s) { EXPECT_EQ(s.custom_anonymous_uid_mode, 2); }},
        {"footprint bytes 0 reads 0", "max_room_footprint_bytes", "0",
         [](const AppSettings& s) { EXPECT_EQ(s.max_room_footprint_bytes, 0u); }},
        {"footprint bytes -5 reads 0", "max_room_footprint_bytes", "-5",
         [](const AppSettings& s) { EXPECT_EQ(s.max_room_footprint_bytes, 0u); }},
        {"footprint bytes NULL stays unset", "max_room_footprint_bytes", "NULL",
         [](const AppSettings& s) { EXPECT_EQ(s.max_room_footprint_bytes, AppSettings::unset_limit); }},
        {"complexity -1 reads 0", "max_room_footprint_complexity", "-1",
         [](const AppSettings& s) { EXPECT_EQ(s.max_room_footprint_complexity, 0u); }},
        {"exceed action 9 reads 2", "max_room_footprint_exceed_action", "9",
         [](const AppSettings& s) { EXPECT_EQ(s.max_room_footprint_exceed_action, 2); }},
        {"exceed action -4 reads 0", "max_room_footprint_exceed_action", "-4",
         [](const AppSettings& s) { EXPECT_EQ(s.max_room_footprint_exceed_action, 0); }},
        // Compared as unsigned later: a negative limit acts as a very large one.
        {"max_peers -1 reads 4294967295", "max_peers", "-1",
         [](const AppSettings& s) { EXPECT_EQ(s.max_peers, 4294967295u); }},
        {"non-zero flags read true", "allow_find_friends, allow_change_master", "-7, 2",
         [](const AppSettings& s) { EXPECT_TRUE(s.allow_find_friends && s.allow_change_master); }},
    };
    auto& settings = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old row is deleted first so that "a" has exactly one. For the first case the text
        // becomes INSERT INTO app_settings (appid, auth_mode) VALUES ('a', 7). One manager serves
        // the whole loop, so each lookup must read the table afresh.
        run_sql(file, std::string("DELETE FROM app_settings; INSERT INTO app_settings (appid, ") + c.columns +
                          ") VALUES ('a', " + c.values + ");");
        const auto read = settings.get_app_settings("a");
        ASSERT_TRUE(read.has_value());
        c.check(*read);
    }
}

TEST_F(SettingsLookup, AuthProviderWithTypeAndFallback) {
    run_sql(file,
            "INSERT INTO app_settings (appid) VALUES ('game'), ('unknown');"
            "INSERT INTO auth_providers (appid, auth_type, is_allowed, secret, auth_url) VALUES "
            "('game', 1, 1, 's3cret', 'https://auth.example/check'),"
            "('game', 2, 0, NULL, NULL),"
            "('unknown', 3, 1, NULL, 'https://fallback.example');");
    auto& settings = open();

    auto full = settings.get_auth_provider("game", 1);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->appid, "game");
    EXPECT_EQ(full->auth_type, 1);
    EXPECT_TRUE(full->is_allowed);
    EXPECT_EQ(full->secret, "s3cret");
    EXPECT_EQ(full->auth_url, "https://auth.example/check");

    // A forbidden provider is still returned, with is_allowed false, so finding a row does not
    // mean permission. NULL columns come back as empty optionals, distinct from empty strings.
    auto nulls = settings.get_auth_provider("game", 2);
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->is_allowed);
    EXPECT_FALSE(nulls->secret.has_value());
    EXPECT_FALSE(nulls->auth_url.has_value());

    // The type must match in the fallback row too; the fallback answers under "unknown".
    auto fallback = settings.get_auth_provider("game", 3);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->appid, "unknown");
    EXPECT_EQ(fallback->auth_type, 3);
    EXPECT_EQ(fallback->auth_url, "https://fallback.example");
    // Type 4 exists under neither id. Below, "other" with type 1 also finds nothing although
    // "game" has that type, because only "unknown" is a fallback; type 3 succeeds even though
    // "other" has no rows at all.
    EXPECT_FALSE(settings.get_auth_provider("game", 4).has_value());
    EXPECT_FALSE(settings.get_auth_provider("other", 1).has_value());
    EXPECT_TRUE(settings.get_auth_provider("other", 3).has_value());
}

// An id is bound, never spliced into the query text.
TEST_F(SettingsLookup, IdsAreBoundNotSpliced) {
    // Doubled quotes are SQL's escape, so the stored id is x' OR '1'='1.
    run_sql(file, "INSERT INTO app_settings (appid) VALUES ('x'' OR ''1''=''1');");
    auto& settings = open();
    // Spliced into the query, this id would turn the condition into one that is true for the
    // stored row; bound, it is just a name that matches nothing.
    EXPECT_FALSE(settings.get_app_settings("' OR '1'='1").has_value());
    auto quoted = settings.get_app_settings("x' OR '1'='1");
    ASSERT_TRUE(quoted.has_value());
    EXPECT_EQ(quoted->appid, "x' OR '1'='1");
    EXPECT_FALSE(settings.get_auth_provider("' OR 1=1 --", 0).has_value());
}

// A read-only database that was never migrated has no tables: lookups raise, nothing is invented.
TEST(SettingsLookupErrors, UnmigratedReadOnlyDatabaseRaises) {
    TempDir dir;
    run_sql(dir.path() + "/f.db", "CREATE TABLE t (x);");
    // Construction succeeds because read-only targets skip migration; the absent tables are
    // noticed only by the first lookup.
    SettingsManager settings(dir.path() + "/f.db:ro");
    // Throwing keeps an unusable database apart from an empty result, which means that no row
    // matched.
    EXPECT_THROW(settings.get_app_settings("a"), server::sqlite::error);
    EXPECT_THROW(settings.get_auth_provider("a", 0), server::sqlite::error);
}

}  // namespace
