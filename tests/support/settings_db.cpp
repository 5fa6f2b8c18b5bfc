/*
 * Prepares and inspects SQLite settings files for migration tests. Each function that takes a path
 * opens its own connection and closes it on return, while those given a database use the caller's.
 */
#include "support/settings_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "settings_manager.hpp"
#include "sqlite.hpp"

namespace support {

void run_sql(const std::string& path, const std::string& sql) {
    server::sqlite::database db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (db.execute(sql.c_str()) != SQLITE_OK) {
        // Records a test failure without stopping, so the caller carries on after a failed script.
        ADD_FAILURE() << "SQL failed on " << path << ": " << db.error_message() << "\n" << sql;
    }
}

std::vector<int> schema_versions(server::sqlite::database& db) {
    std::vector<int> versions;
    server::sqlite::statement exists(
        db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
    // Checked first because a query on a missing table cannot be prepared; a database without the
    // table yields an empty list.
    if (!exists.step()) {
        return versions;
    }
    server::sqlite::statement query(db, "SELECT version FROM schema_migrations ORDER BY version");
    while (query.step()) {
        versions.push_back(query.column_int(0));
    }
    return versions;
}

std::vector<int> schema_versions(const std::string& path) {
    server::sqlite::database db(path, SQLITE_OPEN_READONLY);
    return schema_versions(db);
}

std::vector<std::string> schema_objects(server::sqlite::database& db) {
    std::vector<std::string> names;
    // Leaves out SQLite's own objects, such as the automatic indexes behind unique constraints.
    server::sqlite::statement query(db,
                                    "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND "
                                    "name NOT LIKE 'sqlite_%' ORDER BY name");
    while (query.step()) {
        names.push_back(query.column_text(0));
    }
    return names;
}

void write_version1_database(const std::string& path) {
    const auto& first = server::settings_migrations().front();
    // A failed assertion returns from this function only, before the file is touched.
    ASSERT_EQ(first.version, 1);
    run_sql(path, first.sql);
    // Records version 1 as applied, matching the schema just created.
    run_sql(path,
            "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY);"
            "INSERT INTO schema_migrations (version) VALUES (1);");
}

}  // namespace support
