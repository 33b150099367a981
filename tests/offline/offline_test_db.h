// Shared by the offline tests: a private temporary folder, a database opened
// and migrated in it the way the till does, and reading rows as text.
#pragma once

#include "testing/temp_dir.h"

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "offline/database.h"
#include "offline/migrations.h"
#include "offline/migrator.h"

namespace brevol::offline::testing {

using TempDir = brevol_testing::TempDir;

inline Database open_db(const std::filesystem::path& path) {
  auto db = open_offline_database(path);
  if (!db) {
    ADD_FAILURE() << db.error().display();
    return nullptr;
  }
  return std::move(*db);
}

// Opens the database and applies `list` (by default the whole schema).
inline Database migrated_db(const std::filesystem::path& path,
                            std::span<const Migration> list = migrations()) {
  Database db = open_db(path);
  if (!db) return db;
  // Durability is not under test here, and a flush to disk per commit would
  // make up nearly all of the run time.
  (void)exec(db.get(), "PRAGMA synchronous = OFF");
  if (auto applied = apply_migrations(db.get(), list); !applied) ADD_FAILURE() << applied.error().display();
  return db;
}

// Every row of the first statement of `sql`, each value as text ("NULL" for null).
inline std::vector<std::vector<std::string>> rows(sqlite3* db, std::string_view sql) {
  std::vector<std::vector<std::string>> result;
  auto statement = prepare(db, sql);
  if (!statement) {
    ADD_FAILURE() << statement.error().display() << " in " << sql;
    return result;
  }
  int rc;
  while ((rc = sqlite3_step(statement->get())) == SQLITE_ROW) {
    std::vector<std::string>& row = result.emplace_back();
    for (int i = 0; i < sqlite3_column_count(statement->get()); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), i));
      row.emplace_back(text ? text : "NULL");
    }
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << last_error(db).display() << " in " << sql;
  return result;
}

// Runs one statement with its parameters bound in order (nullopt binds null).
inline std::expected<void, SqliteError> run_with(sqlite3* db, std::string_view sql,
                                                 std::initializer_list<std::optional<std::string>> params) {
  auto statement = prepare(db, sql);
  if (!statement) return std::unexpected(statement.error());
  int index = 0;
  for (const auto& param : params) {
    ++index;
    if (param) sqlite3_bind_text(statement->get(), index, param->data(), static_cast<int>(param->size()), SQLITE_TRANSIENT);
  }
  if (sqlite3_step(statement->get()) != SQLITE_DONE) return std::unexpected(last_error(db));
  return {};
}

// Runs `sql` and fails the test when it fails.
inline void run(sqlite3* db, std::string_view sql) {
  if (auto ran = exec(db, sql); !ran) ADD_FAILURE() << ran.error().display() << " in " << sql;
}

}  // namespace brevol::offline::testing
