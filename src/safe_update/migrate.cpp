/*
 * Narrows the shared migration list to its up migrations, and uses that one filtered list both to
 * apply migrations and to check them, so the check asks for exactly what migrate applies. Both
 * calls leave a database without metadata alone: migrate succeeds doing nothing, and the check
 * answers false.
 */
#include "safe_update/migrate.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

#include "offline/database.h"
#include "offline/migrator.h"
#include "safe_update/db.h"

namespace brevol::safe_update::guard {

std::vector<offline::Migration> migrator(std::span<const offline::Migration> list) {
  std::vector<offline::Migration> up;
  std::copy_if(list.begin(), list.end(), std::back_inserter(up),
               [](const offline::Migration& m) { return m.kind == offline::MigrationKind::up; });
  return up;
}

std::expected<void, std::string> migrate(const std::filesystem::path& database) {
  if (!db::has_metadata(database)) return {};
  auto db = offline::open_offline_database(database);
  if (!db) return std::unexpected("open the till database: " + db.error().display());
  const auto list = migrator(offline::migrations());
  auto applied = offline::apply_migrations(db->get(), list);
  if (!applied) return std::unexpected("migrate the till database: " + applied.error().display());
  return {};
}

std::expected<bool, std::string> migrations_applied(const std::filesystem::path& database) {
  if (!db::has_metadata(database)) return false;
  auto db = offline::open_offline_reader(database);
  if (!db) return std::unexpected("open the till database: " + db.error().display());
  auto recorded = offline::recorded_migrations(db->get());
  // Records that cannot be read count as not applied rather than as an error.
  if (!recorded) return false;
  std::set<std::int64_t> done;
  // Only successful rows count; a failed attempt at a version leaves that version missing.
  for (const auto& row : *recorded)
    if (row.success) done.insert(row.version);
  const auto list = migrator(offline::migrations());
  return std::all_of(list.begin(), list.end(), [&](const offline::Migration& m) { return done.contains(m.version); });
}

bool is_transient(std::string_view error) {
  std::string lower(error);
  // Lowercased first so the marks match in any letter case, e.g. "Database Is Locked".
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view mark : {"database is locked", "database is busy", "(code: 5)", "(code: 6)"})
    if (lower.find(mark) != std::string::npos) return true;
  return false;
}

}  // namespace brevol::safe_update::guard
