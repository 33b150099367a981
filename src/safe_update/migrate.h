// The guard's own work on the offline database: applying the migrations over
// a connection of its own with the migrator the SQL bridge uses (so either
// continues where the other stopped), checking whether they are all
// recorded, and telling a busy database from a broken one. Blocking calls;
// run them where blocking is allowed.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "offline/migrations.h"

namespace brevol::safe_update::guard {

// The migrations the guard applies: those of kind up, in list order.
std::vector<offline::Migration> migrator(std::span<const offline::Migration> list);

// A database that does not exist yet is left to the SQL bridge. Errors:
// "open the till database: ..." or "migrate the till database: ...".
std::expected<void, std::string> migrate(const std::filesystem::path& database);

// Whether every version of the list is recorded as applied; false when
// there is no database or the records cannot be read.
std::expected<bool, std::string> migrations_applied(const std::filesystem::path& database);

// A busy or locked database, in any letter case, or SQLite's codes 5 and 6.
bool is_transient(std::string_view error);

}  // namespace brevol::safe_update::guard
