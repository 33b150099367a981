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
// of its own that can only read: no write, no transaction, no setting. The
// work runs on the blocking pool.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "offline/migrations.h"
#include "shell/app.h"

namespace brevol::shell {

struct SqlDatabase {
  std::string name;  // "sqlite:brevol-offline.db"
  std::string file;  // in the application data folder
  std::span<const offline::Migration> migrations;
};

std::unique_ptr<Plugin> sql_plugin(SqlDatabase database);

}  // namespace brevol::shell
