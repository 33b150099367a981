// The one migrator of the offline database, shared by the SQL bridge and the
// start-up guard: it records each applied migration in the bookkeeping table
// "applied_migrations" (version first, then description, time applied in ms
// since the epoch, success flag, SHA-256 of the exact script) and applies the
// missing ones in list order, each in a transaction of its own. A database
// that records a version the list lacks, a script that has changed since, or
// a version that failed is refused before anything is applied.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "offline/migrations.h"
#include "offline/sqlite_db.h"

namespace brevol::offline {

class MigrationError {
 public:
  struct UnknownVersion {
    std::int64_t version;
  };
  struct ChangedScript {
    std::int64_t version;
  };
  struct FailedVersion {
    std::int64_t version;
  };
  // The script, or its bookkeeping, failed; its transaction was rolled back.
  struct ScriptFailed {
    std::int64_t version;
    std::string description;
    SqliteError error;
  };
  // The bookkeeping table could not be created or read.
  struct History {
    SqliteError error;
  };
  using Variant = std::variant<UnknownVersion, ChangedScript, FailedVersion, ScriptFailed, History>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  MigrationError(V&& variant) : variant_(std::forward<V>(variant)) {}

  const Variant& variant() const { return variant_; }
  std::string display() const;

 private:
  Variant variant_;
};

struct RecordedMigration {
  std::int64_t version;
  bool success;
  std::vector<unsigned char> checksum;
};

// The bookkeeping rows in ascending order of version; fails when the table
// does not exist yet.
std::expected<std::vector<RecordedMigration>, SqliteError> recorded_migrations(sqlite3* db);

// `list` must be in ascending order of version. Answers the versions this
// call applied; on failure the database keeps every migration applied before
// the one that failed.
std::expected<std::vector<std::int64_t>, MigrationError> apply_migrations(sqlite3* db,
                                                                          std::span<const Migration> list);

}  // namespace brevol::offline
