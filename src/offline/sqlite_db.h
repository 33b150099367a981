// Small owning handles over the SQLite C API, and SQLite's errors as values.
// An error's text ends with the primary result code, "(code: N)", so callers
// can tell a busy or locked database from one that is broken.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace brevol::offline {

struct SqliteError {
  int code = SQLITE_ERROR;  // the primary result code
  std::string message;

  // "{message} (code: {code})"
  std::string display() const;
};

// The connection's last error, read right after the call that failed and
// before anything else runs on the connection.
SqliteError last_error(sqlite3* db);

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Runs every statement of `sql` in turn; rows are discarded.
std::expected<void, SqliteError> exec(sqlite3* db, std::string_view sql);

// The first statement of `sql`.
std::expected<Statement, SqliteError> prepare(sqlite3* db, std::string_view sql);

}  // namespace brevol::offline
