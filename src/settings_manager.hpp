#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_settings.hpp"

namespace server {

namespace sqlite {
class database;
}

// One step of the schema: the script that brings a database from `version` - 1 to `version`.
struct Migration {
    int version;
    const char* sql;
};
// Every step, in order.
std::span<const Migration> settings_migrations();

// Whether the file at `path` may be written: its owner-write bit, or for a file that does not exist
// its parent directory's (the working directory's when the path has no parent part).
bool is_writable(const std::filesystem::path& path);

// The file a settings database text names and how to open it: options after the last ':'s
// ("ro", "rw", "nocreate", "nomutex", "fullmutex", "sharedcache", "privatecache", "memory") are
// peeled off, and the file that remains decides the default mode by its writability.
struct DatabaseTarget {
    std::string path;
    int flags = 0;
    bool read_only = false;
};
DatabaseTarget resolve_database_target(std::string_view text);

// The optional settings database: per-application settings and authentication providers. A
// writable database is brought up to the current schema when it opens.
class SettingsManager {
  public:
    // Opens the database, then switches foreign keys on and migrates unless it is read-only.
    // Throws sqlite::error when the file cannot be opened or a migration fails.
    explicit SettingsManager(const std::filesystem::path& path);
    ~SettingsManager();
    SettingsManager(const SettingsManager&) = delete;
    SettingsManager& operator=(const SettingsManager&) = delete;

    // The row of `appid`, else the row of "unknown" (its appid then reads "unknown"), else empty.
    std::optional<AppSettings> get_app_settings(const std::string& appid);
    // The provider row of (`appid`, `auth_type`), else that of ("unknown", `auth_type`), else empty.
    std::optional<AuthProviderSettings> get_auth_provider(const std::string& appid, std::uint8_t auth_type);

    bool read_only() const { return target_.read_only; }
    int open_flags() const { return target_.flags; }
    const std::string& file_path() const { return target_.path; }
    sqlite::database& database() { return *database_; }

    // Queries of `app_settings` run so far; settings are meant to be read once per App.
    std::uint64_t app_settings_queries = 0;

  private:
    void migrate();

    DatabaseTarget target_;
    std::unique_ptr<sqlite::database> database_;
};

}  // namespace server
