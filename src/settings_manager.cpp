/*
 * Opens the SQLite settings database and answers lookups of per-application settings and
 * authentication providers. The path text may end in colon-separated options, which are peeled off
 * and turned into SQLite open flags before the connection is made. A writable target is then
 * brought up to the newest schema in one transaction, while a read-only one is used as it stands.
 * Both lookups prepare their own statement and, when no row matches, repeat themselves with a
 * fallback application id.
 */
#include "settings_manager.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "sqlite.hpp"

namespace server {

namespace {

// Versions must ascend: migrate() reads the highest recorded version once and skips every entry
// not above it. With version 1 recorded, scripts 2 and 3 run; an entry added below a recorded
// version would be passed over. The record also keeps ADD COLUMN from running twice, which SQLite
// rejects as a duplicate column.
const std::array<Migration, 3> migrations = {{
    {1, R"sql(
CREATE TABLE IF NOT EXISTS app_settings (
    appid TEXT PRIMARY KEY,
    -- 0 = Weak, 1 = Anonymous, 2 = Strict
    auth_mode INTEGER NOT NULL DEFAULT 1,
    allow_find_friends INTEGER NOT NULL DEFAULT 1,
    -- 0 = Allow, 1 = AllowWithPrefix, 2 = ForceRandom
    custom_anonymous_uid_mode INTEGER NOT NULL DEFAULT 2,
    anonymous_uid_prefix TEXT NOT NULL DEFAULT 'anon-',
    max_peers INTEGER NOT NULL DEFAULT 0,
    max_peers_per_game INTEGER NOT NULL DEFAULT 0,
    max_game_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS auth_providers (
    appid TEXT NOT NULL,
    auth_type INTEGER NOT NULL,
    is_allowed INTEGER NOT NULL DEFAULT 1,
    secret TEXT DEFAULT NULL,
    auth_url TEXT DEFAULT NULL,
    PRIMARY KEY (appid, auth_type),
    FOREIGN KEY (appid) REFERENCES app_settings(appid) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_app_settings_appid ON app_settings(appid);
CREATE INDEX IF NOT EXISTS idx_auth_providers_appid_type ON auth_providers(appid, auth_type);
)sql"},
    {2, R"sql(
ALTER TABLE app_settings ADD COLUMN allow_change_master INTEGER NOT NULL DEFAULT 1;
)sql"},
    {3, R"sql(
ALTER TABLE app_settings ADD COLUMN max_room_footprint_bytes INTEGER;
ALTER TABLE app_settings ADD COLUMN max_room_footprint_complexity INTEGER;
ALTER TABLE app_settings ADD COLUMN max_room_footprint_exceed_action INTEGER;
)sql"},
}};

// Rows under this id answer for applications that have none of their own; it also ends the
// recursion of both lookups.
constexpr std::string_view unknown_app = "unknown";

// Each mask covers flags that exclude one another, so an option can clear its whole group before
// setting its own choice.
constexpr int mode_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
constexpr int mutex_flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_FULLMUTEX;
constexpr int cache_flags = SQLITE_OPEN_SHAREDCACHE | SQLITE_OPEN_PRIVATECACHE;

// One path option: the flags it clears, the flags it sets, and what it makes of read_only.
struct PathOption {
    std::string_view name;
    int clear;
    int set;
    // Empty when the option says nothing about writing; the value from the file permissions or an
    // earlier option then stands.
    std::optional<bool> read_only;
};

// Sorted by name; looked up by exact, case-sensitive name.
constexpr std::array<PathOption, 8> path_options = {{
    {"fullmutex", mutex_flags, SQLITE_OPEN_FULLMUTEX, std::nullopt},
    {"memory", 0, SQLITE_OPEN_MEMORY, std::nullopt},
    {"nocreate", SQLITE_OPEN_CREATE, 0, std::nullopt},
    {"nomutex", mutex_flags, SQLITE_OPEN_NOMUTEX, std::nullopt},
    {"privatecache", cache_flags, SQLITE_OPEN_PRIVATECACHE, std::nullopt},
    {"ro", mode_flags, SQLITE_OPEN_READONLY, true},
    {"rw", mode_flags, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, false},
    {"sharedcache", cache_flags, SQLITE_OPEN_SHAREDCACHE, std::nullopt},
}};

// Binary search, so a misplaced table entry could be missed. The lower bound may be the next
// greater name ("rx" lands on "sharedcache"), hence the equality check; unknown and empty names
// give null.
const PathOption* find_path_option(std::string_view name) {
    auto it = std::lower_bound(path_options.begin(), path_options.end(), name,
                               [](const PathOption& option, std::string_view n) { return option.name < n; });
    return it != path_options.end() && it->name == name ? &*it : nullptr;
}

// A stored limit: values below 1 read as 0.
std::uint32_t footprint_limit(const sqlite::statement& row, int column) {
    // The footprint columns were added without a default, so rows from before that migration hold
    // NULL and read as unset_limit.
    if (row.column_is_null(column)) {
        return AppSettings::unset_limit;
    }
    const std::int32_t value = row.column_int(column);
    // The check comes before the cast, which would turn -1 into 4294967295.
    return value < 1 ? 0u : static_cast<std::uint32_t>(value);
}

// Keeps NULL apart from an empty text: only NULL gives an empty optional.
std::optional<std::string> optional_text(const sqlite::statement& row, int column) {
    if (row.column_is_null(column)) {
        return std::nullopt;
    }
    return row.column_text(column);
}

}  // namespace

std::span<const Migration> settings_migrations() {
    return migrations;
}

// Decides from the owner write bit of the file or, when the file is absent or its status cannot be
// read, of its directory, since creating a file needs a writable directory. Nothing is opened or
// created.
bool is_writable(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    auto owner_may_write = [](const fs::file_status& status) {
        return (status.permissions() & fs::perms::owner_write) != fs::perms::none;
    };
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!ec && status.type() != fs::file_type::not_found) {
        return owner_may_write(status);
    }
    fs::path parent = path.parent_path();
    if (parent.empty()) {
        // A bare file name such as "settings.db" has an empty parent and is resolved against the
        // working directory.
        parent = fs::current_path(ec);
    }
    // A directory that cannot be found has unknown permissions, all bits set: the open then
    // reports the failure.
    return owner_may_write(fs::status(parent, ec));
}

// For "data.db:rw:ro" the loop peels "ro", then "rw", leaving "data.db" as the path. Applied in
// text order, "rw" comes first and "ro" last, so the target ends up read-only: a later option
// overrides an earlier one.
DatabaseTarget resolve_database_target(std::string_view text) {
    // Peeled from the right; applied left to right, as they stand in the text.
    std::vector<const PathOption*> peeled;
    for (auto colon = text.rfind(':'); colon != std::string_view::npos; colon = text.rfind(':')) {
        const PathOption* option = find_path_option(text.substr(colon + 1));
        // The first suffix that is no option ends the peeling and stays in the path with its
        // colon, so "x:foo:ro" opens "x:foo" and a drive letter survives.
        if (option == nullptr) {
            break;
        }
        peeled.push_back(option);
        text = text.substr(0, colon);
    }

    DatabaseTarget target;
    target.path = std::string(text);
    // Judged on the file that will be opened, not on the text with its options.
    const bool writable = is_writable(std::filesystem::path(target.path));
    // These are only defaults taken from the permissions; the options below may override them.
    target.read_only = !writable;
    target.flags = writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    for (auto it = peeled.rbegin(); it != peeled.rend(); ++it) {
        const PathOption& option = **it;
        // Order matters here: "rw:nocreate" ends without the create flag, while "nocreate:rw" gets
        // it back.
        target.flags = (target.flags & ~option.clear) | option.set;
        if (option.read_only) {
            target.read_only = *option.read_only;
        }
    }
    return target;
}

// The connection is opened from target_, so target_ must stay declared before database_ in the
// class.
SettingsManager::SettingsManager(const std::filesystem::path& path)
    : target_(resolve_database_target(path.string())),
      database_(std::make_unique<sqlite::database>(target_.path, target_.flags)) {
    if (!target_.read_only) {
        database_->execute("PRAGMA foreign_keys = ON;");
        migrate();
    }
}

// Deleting the database object needs its complete type, which sqlite.hpp provides here.
SettingsManager::~SettingsManager() = default;

void SettingsManager::migrate() {
    auto& db = *database_;
    // One transaction for the whole run: the first failure rolls everything back, so no version is
    // recorded for a script that did not apply.
    sqlite::transaction transaction(db);
    db.execute_or_throw("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY);");
    // MAX over an empty table yields one NULL row, which SQLite reads as integer 0, so a new
    // database runs every script.
    int current = 0;
    {
        // The inner scope destroys this query before the scripts alter the schema.
        sqlite::statement query(db, "SELECT MAX(version) FROM schema_migrations");
        if (query.step()) {
            current = query.column_int(0);
        }
    }
    sqlite::statement record(db, "INSERT INTO schema_migrations (version) VALUES (?)");
    for (const auto& migration : migrations) {
        if (migration.version <= current) {
            continue;
        }
        if (db.execute(migration.sql) != SQLITE_OK) {
            throw sqlite::error(fmt::format("Settings database migration {} failed: {}", migration.version,
                                            db.error_message()));
        }
        // The statement is reused for each version, and SQLite refuses to bind one that was
        // stepped and not reset.
        record.reset();
        record.bind(1, migration.version);
        if (record.execute() != SQLITE_OK) {
            throw sqlite::error(fmt::format("Settings database migration {} could not be recorded: {}",
                                            migration.version, db.error_message()));
        }
    }
    transaction.commit();
}

// A fallback result carries the fallback id in appid, not the one asked for, and counts as a
// second query. Empty means that neither id has a row.
std::optional<AppSettings> SettingsManager::get_app_settings(const std::string& appid) {
    ++app_settings_queries;
    sqlite::statement query(
        *database_,
        "SELECT auth_mode, allow_find_friends, custom_anonymous_uid_mode, anonymous_uid_prefix, "
        "max_peers, max_peers_per_game, max_game_count, allow_change_master, "
        "max_room_footprint_bytes, max_room_footprint_complexity, "
        "max_room_footprint_exceed_action FROM app_settings WHERE appid = ?");
    query.bind(1, std::string_view(appid));
    if (!query.step()) {
        if (appid == unknown_app) {
            return std::nullopt;
        }
        return get_app_settings(std::string(unknown_app));
    }
    AppSettings settings;
    settings.appid = appid;
    // Out-of-range modes are pulled to the nearest valid one: -1 becomes 0 and 7 becomes 2.
    settings.auth_mode = std::clamp(query.column_int(0), 0, 2);
    settings.allow_find_friends = query.column_int(1) != 0;
    settings.custom_anonymous_uid_mode = std::clamp(query.column_int(2), 0, 2);
    settings.anonymous_uid_prefix = query.column_text(3);
    settings.max_peers = static_cast<std::uint32_t>(query.column_int(4));
    settings.max_peers_per_game = static_cast<std::uint32_t>(query.column_int(5));
    settings.max_game_count = static_cast<std::uint32_t>(query.column_int(6));
    settings.allow_change_master = query.column_int(7) != 0;
    settings.max_room_footprint_bytes = footprint_limit(query, 8);
    settings.max_room_footprint_complexity = footprint_limit(query, 9);
    settings.max_room_footprint_exceed_action =
        query.column_is_null(10) ? 0 : std::clamp(query.column_int(10), 0, 2);
    return settings;
}

// The fallback works per authentication type: an application with a row for one type still takes
// the fallback row for another. A row with is_allowed 0 counts as found, so a stored refusal is
// not replaced by the fallback.
std::optional<AuthProviderSettings> SettingsManager::get_auth_provider(const std::string& appid,
                                                                       std::uint8_t auth_type) {
    sqlite::statement query(
        *database_,
        "SELECT is_allowed, secret, auth_url FROM auth_providers WHERE appid = ? AND auth_type = ?");
    query.bind(1, std::string_view(appid));
    query.bind(2, static_cast<int>(auth_type));
    if (!query.step()) {
        if (appid == unknown_app) {
            return std::nullopt;
        }
        return get_auth_provider(std::string(unknown_app), auth_type);
    }
    AuthProviderSettings provider;
    provider.appid = appid;
    provider.auth_type = auth_type;
    provider.is_allowed = query.column_int(0) != 0;
    provider.secret = optional_text(query, 1);
    provider.auth_url = optional_text(query, 2);
    return provider;
}

}  // namespace server
