/*
 * Turns SQLite failures into SqliteError values, runs a script one statement at a time, and
 * prepares single statements into owning handles that finalize themselves.
 */
#include "offline/sqlite_db.h"

#include <fmt/format.h>

namespace brevol::offline {

std::string SqliteError::display() const { return fmt::format("{} (code: {})", message, code); }

SqliteError last_error(sqlite3* db) {
  // Masking with 0xff keeps the primary code, so SQLITE_BUSY_SNAPSHOT (517) becomes SQLITE_BUSY
  // (5).
  return {sqlite3_extended_errcode(db) & 0xff, sqlite3_errmsg(db)};
}

std::expected<void, SqliteError> exec(sqlite3* db, std::string_view sql) {
  const char* next = sql.data();
  const char* end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    // next moves past each compiled statement until the text is used up. A failure stops the
    // remaining statements, and statements already run are not undone.
    if (sqlite3_prepare_v2(db, next, static_cast<int>(end - next), &raw, &next) != SQLITE_OK) {
      return std::unexpected(last_error(db));
    }
    Statement statement(raw);
    if (!statement) continue;  // only blanks or comments were left
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(last_error(db));
  }
  return {};
}

std::expected<Statement, SqliteError> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // No tail pointer is requested, so any text after the first statement is ignored.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return std::unexpected(last_error(db));
  }
  return Statement(raw);
}

}  // namespace brevol::offline
