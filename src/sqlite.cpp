/*
 * Ties SQLite handles to object lifetimes and turns failures of opening, preparing, binding and
 * stepping into exceptions, while the two `execute` calls hand back a result code. A statement is
 * prepared on a database, bound, stepped, read by column and reset for another run. Statements
 * must go before their database, because `sqlite3_close` refuses to close a connection that still
 * has unfinalized ones.
 */
#include "sqlite.hpp"

#include <sqlite3.h>

namespace server::sqlite {

database::database(const std::string& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // SQLite hands back a handle even when the open fails; it must be closed all the same.
        sqlite3_close(db_);
        db_ = nullptr;
        throw error("can't connect database");
    }
}

database::~database() {
    sqlite3_close(db_);
}

int database::execute(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

void database::execute_or_throw(const char* sql) {
    if (execute(sql) != SQLITE_OK) {
        throw error(error_message());
    }
}

std::string database::error_message() const {
    return sqlite3_errmsg(db_);
}

statement::statement(database& db, std::string_view sql) : db_(&db) {
    if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(stmt_);
        throw error(db.error_message());
    }
}

statement::~statement() {
    sqlite3_finalize(stmt_);
}

void statement::check_bind(int rc) {
    if (rc != SQLITE_OK) {
        throw error(db_->error_message());
    }
}

void statement::bind(int index, std::string_view text) {
    check_bind(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
}

void statement::bind(int index, std::int64_t number) {
    check_bind(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(number)));
}

bool statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    throw error(db_->error_message());
}

int statement::execute() {
    const int rc = sqlite3_step(stmt_);
    // A command that yields a row returns SQLITE_ROW here, not SQLITE_OK.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void statement::reset() {
    sqlite3_reset(stmt_);
}

std::int32_t statement::column_int(int column) const {
    return sqlite3_column_int(stmt_, column);
}

std::int64_t statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string statement::column_text(int column) const {
    const char* text = column_raw_text(column);
    if (text == nullptr) {
        return {};
    }
    // The byte count is asked after the text, so it measures the converted form: the integer 42
    // reads as 2 bytes. Embedded zero bytes are kept.
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

const char* statement::column_raw_text(int column) const {
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
}

bool statement::column_is_null(int column) const {
    // Ask before reading the column as another type; after a conversion SQLite leaves the reported
    // type undefined.
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

transaction::transaction(database& db) : db_(db) {
    // If BEGIN fails, as it does inside an open transaction, the constructor throws and the
    // destructor never runs, so the outer transaction is not rolled back.
    db_.execute_or_throw("BEGIN");
}

transaction::~transaction() {
    if (!done_) {
        // Uses the call that does not throw, since an exception leaving a destructor would end the
        // program.
        db_.execute("ROLLBACK");
    }
}

void transaction::commit() {
    db_.execute_or_throw("COMMIT");
    done_ = true;
}

}  // namespace server::sqlite
