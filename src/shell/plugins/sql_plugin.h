// The SQL bridge: lets pages load, query and change the one offline database
// the host owns, through bound parameters only.
//
//   plugin:sql|load    {db}                  -> db; opens (or creates) the file
//                                               and applies missing migrations
//   plugin:sql|execute {db, query, values?}  -> {rowsAffected, lastInsertId}
//   plugin:sql|select  {db, query, values?}  -> [{column: value, ...}, ...]
//
// db must be the registered name; no path or file name of the caller's is
// ever opened. A window without the execute grant reads through a connection
// of its own that can only read: no write, no transaction, no setting.
//
// One careless page must not cost the till its database: calls wait for
// their connection in the order they came without holding a thread, every
// statement has a deadline, an answer has a cap on rows and bytes, a
// transaction a page leaves open is rolled back when that page goes, and
// statements still running when the application ends are interrupted. The
// work runs on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "offline/migrations.h"
#include "shell/app.h"

namespace brevol::shell {

struct SqlLimits {
  // A statement still running after this long is stopped.
  std::chrono::milliseconds statement_deadline{10'000};
  // What one select may answer; also SQLite's length limit on the bridge's
  // connections, so no single value can be larger than an answer.
  std::size_t max_rows = 100'000;
  std::size_t max_answer_bytes = 64 * 1024 * 1024;
};

struct SqlDatabase {
  std::string name;  // "sqlite:brevol-offline.db"
  std::string file;  // in the application data folder
  std::span<const offline::Migration> migrations;
  SqlLimits limits = {};
};

std::unique_ptr<Plugin> sql_plugin(SqlDatabase database);

}  // namespace brevol::shell
