#include "live_database.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "copy.h"
#include "offline/database.h"
#include "offline/migrator.h"

namespace brevol::recovery {

namespace {

using History = std::vector<offline::RecordedMigration>;

std::optional<History> history_of(sqlite3* db) {
  auto recorded = offline::recorded_migrations(db);
  if (!recorded) return std::nullopt;
  return std::move(*recorded);
}

// The backup's copy is read as the unchanging file it is: "immutable" keeps
// SQLite from creating a shared-memory or journal file beside it.
std::optional<History> history_of_copy(const std::filesystem::path& copy) {
  std::string uri = "file:";
  for (unsigned char c : copy.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '.' || c == '-' || c == '_';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  uri += "?immutable=1";
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  const offline::Database db(raw);
  if (opened != SQLITE_OK) return std::nullopt;
  return history_of(db.get());
}

// The live database is read through its journal: sales not yet written
// back into the file count.
std::optional<History> history_of_live(const std::filesystem::path& database) {
  auto db = offline::open_offline_reader(database);
  if (!db) return std::nullopt;
  return history_of(db->get());
}

bool same(const History& a, const History& b) {
  return std::ranges::equal(a, b, [](const offline::RecordedMigration& x, const offline::RecordedMigration& y) {
    return x.version == y.version && x.success == y.success && x.checksum == y.checksum;
  });
}

}  // namespace

bool keeps_live_database(const brevol_backup::layout::Layout& layout, const brevol_backup::store::Backup& backup) {
  const auto& saved = backup.manifest.db.files;  // the database file first
  if (backup.manifest.db.mode == brevol_backup::manifest::DbMode::None || saved.empty()) return false;
  const auto live = layout.root() / "brevol-offline.db";
  std::error_code error;
  if (!std::filesystem::is_regular_file(live, error)) return false;
  const auto copied = history_of_copy(brevol_backup::copy::from_slash(backup.dir, saved.front()));
  const auto current = history_of_live(live);
  return copied && current && same(*copied, *current);
}

}  // namespace brevol::recovery
