#pragma once

#include <string>
#include <vector>

namespace server::sqlite {
class database;
}

namespace support {

// Runs SQL on a database file from outside any settings manager (creating the file when missing);
// fails the test with SQLite's message when it does not run.
void run_sql(const std::string& path, const std::string& sql);

// The versions recorded in `schema_migrations`, in order; empty when the table does not exist.
std::vector<int> schema_versions(server::sqlite::database& db);
std::vector<int> schema_versions(const std::string& path);

// Names of the tables and indexes of the schema, sorted; SQLite's own are left out.
std::vector<std::string> schema_objects(server::sqlite::database& db);

// A file at schema version 1, as the first release of the server left it: the first script applied
// and `schema_migrations` holding 1.
void write_version1_database(const std::string& path);

}  // namespace support
