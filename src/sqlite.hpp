#pragma once

// A thin RAII layer over the SQLite C interface: a connection, prepared statements with 1-based
// parameters and row reads, and a transaction that rolls back unless it was committed. Failures
// are `sqlite::error`s carrying SQLite's message.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace server::sqlite {

class error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class database {
  public:
    // Opens with SQLite's SQLITE_OPEN_* flags and the default VFS; a failure closes what was
    // opened and throws "can't connect database".
    database(const std::string& path, int flags);
    ~database();
    database(const database&) = delete;
    database& operator=(const database&) = delete;

    // Runs statements that return no rows; SQLite's result code, no exception.
    int execute(const char* sql);
    // Runs statements that return no rows; throws with SQLite's message on failure.
    void execute_or_throw(const char* sql);

    // SQLite's message for the last failure on this connection.
    std::string error_message() const;
    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

class statement {
  public:
    // Throws with the connection's message when the text does not prepare.
    statement(database& db, std::string_view sql);
    ~statement();
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    // The text is not copied: it must stay unchanged until the statement is reset or gone.
    void bind(int index, std::string_view text);
    void bind(int index, std::int64_t number);
    void bind(int index, int number) { bind(index, static_cast<std::int64_t>(number)); }

    // One step of a query: true with a row, false when done; anything else throws.
    bool step();
    // Runs a command to completion: SQLITE_OK for done, else SQLite's result code.
    int execute();
    // Back to before the first step, keeping the bindings.
    void reset();

    std::int32_t column_int(int column) const;
    std::int64_t column_int64(int column) const;
    // NULL reads as the empty text.
    std::string column_text(int column) const;
    // Null for NULL; valid until the next step, reset or column conversion.
    const char* column_raw_text(int column) const;
    bool column_is_null(int column) const;

  private:
    void check_bind(int rc);

    database* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// "BEGIN" when made; "ROLLBACK" when it goes without a successful commit.
class transaction {
  public:
    explicit transaction(database& db);
    ~transaction();
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

    // "COMMIT"; throws with SQLite's message when it fails, and the destructor then rolls back.
    void commit();

  private:
    database& db_;
    bool done_ = false;
};

}  // namespace server::sqlite
