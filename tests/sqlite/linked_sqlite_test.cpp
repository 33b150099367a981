#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// The offline schema needs contentless-delete trigram tables and the JSON
// functions, which the system's own SQLite lacks.
TEST(LinkedSqlite, IsThePinnedVersionWithFts5AndJson) {
  EXPECT_STREQ(sqlite3_libversion(), "3.46.1");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  char* error = nullptr;
  const char* sql =
      "CREATE VIRTUAL TABLE t USING fts5(x, content='', contentless_delete=1, tokenize='trigram');"
      "INSERT INTO t(rowid, x) VALUES (1, 'kitchen ticket');"
      "DELETE FROM t WHERE rowid = 1;"
      "SELECT json_extract('{\"a\":[1,2]}', '$.a[1]');";
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

}  // namespace
