/*
 * Applies a list of migrations to a SQLite connection and keeps the applied_migrations table in
 * step with it. apply_migrations creates that table, then vets the whole recorded history through
 * checked_history. It then walks the list and hands each unrecorded version to apply_one.
 * apply_one takes the write lock, vets the history again, runs the script, records it and commits,
 * rolling back on any failure. The code here writes history rows only inside the transaction that
 * ran the script, always with success set to 1.
 */
#include "offline/migrator.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace brevol::offline {
namespace {

// The version primary key makes a second row for the same version fail its insert.
constexpr std::string_view create_history = R"sql(CREATE TABLE IF NOT EXISTS applied_migrations (
    version INTEGER PRIMARY KEY,
    description TEXT NOT NULL,
    applied_at INTEGER NOT NULL,
    success INTEGER NOT NULL,
    checksum BLOB NOT NULL
))sql";

// EVP_MAX_MD_SIZE is the largest digest OpenSSL produces; the vector is shrunk to the size
// EVP_Digest reports, 32 bytes for SHA-256.
std::vector<unsigned char> checksum_of(std::string_view script) {
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EVP_Digest(script.data(), script.size(), digest.data(), &size, EVP_sha256(), nullptr);
  digest.resize(size);
  return digest;
}

// Linear search by version; null means the list has no such version.
const Migration* find(std::span<const Migration> list, std::int64_t version) {
  auto it = std::ranges::find(list, version, &Migration::version);
  return it == list.end() ? nullptr : &*it;
}

// The first reason to refuse the database, if any.
std::optional<MigrationError> refusal(std::span<const RecordedMigration> recorded, std::span<const Migration> list) {
  // The first bad row in version order decides the error. Within one row, the checks run as
  // unknown, then failed, then changed; a row for version 27 against this list gives
  // UnknownVersion{27}.
  for (const RecordedMigration& row : recorded) {
    const Migration* migration = find(list, row.version);
    if (migration == nullptr) return MigrationError::UnknownVersion{row.version};
    if (!row.success) return MigrationError::FailedVersion{row.version};
    if (row.checksum != checksum_of(migration->sql)) return MigrationError::ChangedScript{row.version};
  }
  return std::nullopt;
}

// The recorded history, refused or accepted as a whole.
std::expected<std::vector<RecordedMigration>, MigrationError> checked_history(sqlite3* db,
                                                                              std::span<const Migration> list) {
  // Fails when applied_migrations does not exist, so the table must be created first.
  auto recorded = recorded_migrations(db);
  if (!recorded) return std::unexpected(MigrationError::History{recorded.error()});
  if (auto refused = refusal(*recorded, list)) return std::unexpected(*refused);
  return *recorded;
}

// True for any recorded row, whatever its success flag; refusal has already rejected failed rows.
bool records(std::span<const RecordedMigration> recorded, std::int64_t version) {
  return std::ranges::find(recorded, version, &RecordedMigration::version) != recorded.end();
}

// Inserts into the caller's open transaction, so the row commits or rolls back with the script.
// applied_at is milliseconds since the epoch from the system clock.
std::expected<void, SqliteError> record(sqlite3* db, const Migration& migration) {
  auto insert = prepare(db,
                        "INSERT INTO applied_migrations (version, description, applied_at, success, checksum) "
                        "VALUES (?1, ?2, ?3, 1, ?4)");
  if (!insert) return std::unexpected(insert.error());
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const auto checksum = checksum_of(migration.sql);
  sqlite3_stmt* statement = insert->get();
  sqlite3_bind_int64(statement, 1, migration.version);
  sqlite3_bind_text(statement, 2, migration.description.data(), static_cast<int>(migration.description.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(statement, 3, now.count());
  // SQLITE_STATIC tells SQLite to read the description and checksum buffers in place rather than
  // copy them.
  sqlite3_bind_blob(statement, 4, checksum.data(), static_cast<int>(checksum.size()), SQLITE_STATIC);
  // A version already present violates the primary key and is returned as this error.
  if (sqlite3_step(statement) != SQLITE_DONE) return std::unexpected(last_error(db));
  return {};
}

// Applies one migration in its own transaction. Another connection may have
// applied it since the history was first read (the SQL bridge and the
// start-up guard's later check can meet), so the history is read again under
// the write lock. Answers whether this call applied it.
std::expected<bool, MigrationError> apply_one(sqlite3* db, const Migration& migration,
                                              std::span<const Migration> list) {
  // Every failure after BEGIN rolls back, so the script's partial changes and its history row
  // vanish together. The rollback's own result is ignored, and the first error is reported.
  auto failed = [&](SqliteError error) {
    (void)exec(db, "ROLLBACK");
    return std::unexpected(
        MigrationError::ScriptFailed{migration.version, std::string(migration.description), std::move(error)});
  };
  // IMMEDIATE takes the write lock at once, so another connection cannot start its own write
  // between this history read and the script. If BEGIN fails, no transaction is open and there is
  // nothing to roll back.
  if (auto begun = exec(db, "BEGIN IMMEDIATE"); !begun)
    return std::unexpected(
        MigrationError::ScriptFailed{migration.version, std::string(migration.description), begun.error()});
  auto history = checked_history(db, list);
  // A refused history, or a version another connection recorded since the first read, both end the
  // transaction with nothing changed. The second case answers false, so apply_migrations leaves
  // that version out of its result.
  if (!history || records(*history, migration.version)) {
    (void)exec(db, "ROLLBACK");
    if (!history) return std::unexpected(history.error());
    return false;
  }
  // The script, its record and the commit run in this order so the schema change and its history
  // row become visible together. A failed COMMIT is rolled back and reported as the script
  // failing.
  if (auto ran = exec(db, migration.sql); !ran) return failed(ran.error());
  if (auto noted = record(db, migration); !noted) return failed(noted.error());
  if (auto committed = exec(db, "COMMIT"); !committed) return failed(committed.error());
  return true;
}

}  // namespace

// std::visit calls the overload for the held alternative. The two alternatives that carry a
// SqliteError append its text, which ends with the result code.
std::string MigrationError::display() const {
  struct Display {
    std::string operator()(const UnknownVersion& e) const {
      return fmt::format("the database records migration {}, which this program does not have", e.version);
    }
    std::string operator()(const ChangedScript& e) const {
      return fmt::format("migration {} has changed since the database applied it", e.version);
    }
    std::string operator()(const FailedVersion& e) const {
      return fmt::format("migration {} failed partway in an earlier run", e.version);
    }
    std::string operator()(const ScriptFailed& e) const {
      return fmt::format("migration {} ({}) failed: {}", e.version, e.description, e.error.display());
    }
    std::string operator()(const History& e) const {
      return fmt::format("reading the applied migrations: {}", e.error.display());
    }
  };
  return std::visit(Display{}, variant_);
}

// Any non-zero success value reads as true.
std::expected<std::vector<RecordedMigration>, SqliteError> recorded_migrations(sqlite3* db) {
  auto select = prepare(db, "SELECT version, success, checksum FROM applied_migrations ORDER BY version");
  if (!select) return std::unexpected(select.error());
  std::vector<RecordedMigration> rows;
  int rc;
  while ((rc = sqlite3_step(select->get())) == SQLITE_ROW) {
    sqlite3_stmt* row = select->get();
    // An empty blob gives a null pointer with a byte count of 0, so the copied range is empty.
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(row, 2));
    rows.push_back({sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1) != 0,
                    std::vector<unsigned char>(bytes, bytes + sqlite3_column_bytes(row, 2))});
  }
  // Any result other than SQLITE_DONE is a failure, and the rows read so far are discarded.
  if (rc != SQLITE_DONE) return std::unexpected(last_error(db));
  return rows;
}

std::expected<std::vector<std::int64_t>, MigrationError> apply_migrations(sqlite3* db,
                                                                          std::span<const Migration> list) {
  // A new database is then vetted as an empty history, so every version in the list is applied.
  if (auto made = exec(db, create_history); !made) return std::unexpected(MigrationError::History{made.error()});
  auto history = checked_history(db, list);
  if (!history) return std::unexpected(history.error());
  std::vector<std::int64_t> applied;
  // Follows the list's own order. For example, with 1 to 20 recorded and this program's full list,
  // it applies 21, 23, 24, 25 and 26 unless another connection gets there first. The first failure
  // stops the walk, and the versions committed before it stay.
  for (const Migration& migration : list) {
    if (records(*history, migration.version)) continue;
    auto done = apply_one(db, migration, list);
    if (!done) return std::unexpected(done.error());
    if (*done) applied.push_back(migration.version);
  }
  return applied;
}

}  // namespace brevol::offline
