// The migrator against real database files: what it records, what it applies
// to a database that is partway, and what it refuses.
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "offline_test_db.h"

namespace brevol::offline {
namespace {

using testing::migrated_db;
using testing::open_db;
using testing::rows;
using testing::run;
using testing::TempDir;

// Versions of a list in list order, in the same form that apply_migrations returns.
std::vector<std::int64_t> versions(std::span<const Migration> list) {
  std::vector<std::int64_t> out;
  for (const auto& m : list) out.push_back(m.version);
  return out;
}

// Upper-case hex, because it is compared with SQLite's hex() of the stored checksum, which
// produces upper-case digits.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02X}", digest[i]);
  return hex;
}

// Looks in sqlite_schema, so it matches any object with that name, not only tables.
bool has_table(sqlite3* db, std::string_view name) {
  return !rows(db, fmt::format("SELECT 1 FROM sqlite_schema WHERE name = '{}'", name)).empty();
}

// On an empty file, every version is applied in order and recorded once. A second run applies
// nothing.
TEST(OfflineMigrator, RecordsEveryVersionOfAFreshDatabase) {
  TempDir dir;
  Database db = open_db(dir / "brevol-offline.db");
  ASSERT_TRUE(db);
  // Taken before applying, so each recorded applied_at must be at or after it.
  const auto before = std::chrono::system_clock::now();
  auto applied = apply_migrations(db.get(), migrations());
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, versions(migrations()));

  // The version column comes first in applied_migrations.
  EXPECT_EQ(rows(db.get(), "SELECT name FROM pragma_table_xinfo('applied_migrations') WHERE cid = 0"),
            (std::vector<std::vector<std::string>>{{"version"}}));
  const auto recorded = rows(db.get(),
                             "SELECT version, description, success, hex(checksum), applied_at "
                             "FROM applied_migrations ORDER BY version");
  ASSERT_EQ(recorded.size(), migrations().size());
  // applied_at is compared as milliseconds since the epoch.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const Migration& m = migrations()[i];
    EXPECT_EQ(recorded[i][0], std::to_string(m.version));
    EXPECT_EQ(recorded[i][1], m.description);
    // success is stored as 1 for a script that completed.
    EXPECT_EQ(recorded[i][2], "1");
    // The checksum is the SHA-256 of the script text, stored as bytes.
    EXPECT_EQ(recorded[i][3], sha256_hex(m.sql));
    EXPECT_GE(std::stoll(recorded[i][4]), since);
  }

  // With every version already recorded, the same list applies nothing and still succeeds.
  auto again = apply_migrations(db.get(), migrations());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->empty());
}

// The list skips 22, so a database holding versions 1 to 21 needs only the four versions above 21.
TEST(OfflineMigrator, DatabaseAtVersion21GetsExactly23To26) {
  TempDir dir;
  const auto path = dir / "brevol-offline.db";
  // first(21) takes entries 1 to 21. The file is prepared on a connection of its own before a
  // second one opens it.
  ASSERT_TRUE(migrated_db(path, migrations().first(21)));
  // A connection of its own, as the start-up guard and the SQL bridge each have.
  Database db = open_db(path);
  ASSERT_TRUE(db);
  auto applied = apply_migrations(db.get(), migrations());
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, (std::vector<std::int64_t>{23, 24, 25, 26}));
}

// Each case leaves a database at version 21 in a state the full list must
// refuse before applying anything.
struct RefusalCase {
  const char* name;
  // A capture-free lambda that changes the database, the list or both. It runs after the file is
  // at 21 and before the full list is applied.
  void (*spoil)(sqlite3* db, std::vector<Migration>& list);
  // The exact text of the refusal that apply_migrations must report.
  std::string error;
};

const RefusalCase refusal_cases[] = {
    {"script edited after release",
     [](sqlite3*, std::vector<Migration>& list) { list[6].sql = "CREATE TABLE IF NOT EXISTS outbox (x);"; },
     "migration 7 has changed since the database applied it"},
    {"recorded checksum tampered with",
     [](sqlite3* db, std::vector<Migration>&) {
       // Changes the stored checksum of version 18 instead of the script, so the stored value and
       // the script text no longer agree.
       run(db, "UPDATE applied_migrations SET checksum = zeroblob(32) WHERE version = 18");
     },
     "migration 18 has changed since the database applied it"},
    {"version this build lacks",
     [](sqlite3* db, std::vector<Migration>&) {
       // Versions 1 to 21 plus a 22 that the shipped list lacks. Applying this list records 22 in
       // the database, as a build that had it would.
       std::vector<Migration> newer(migrations().begin(), migrations().begin() + 21);
       newer.push_back({22, "from a build that used 22", "SELECT 1;", MigrationKind::up});
       ASSERT_TRUE(apply_migrations(db, newer));
     },
     "the database records migration 22, which this program does not have"},
    {"version that failed",
     [](sqlite3* db, std::vector<Migration>&) {
       // Marks version 3 as not completed in the record.
       run(db, "UPDATE applied_migrations SET success = 0 WHERE version = 3");
     },
     "migration 3 failed partway in an earlier run"},
};

class OfflineMigratorRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OfflineMigratorRefusal, RefusesBeforeApplyingAnything) {
  TempDir dir;
  // At 21, the full list still has 23 to 26 pending, so any refusal that came late would show as a
  // new table.
  Database db = migrated_db(dir / "brevol-offline.db", migrations().first(21));
  ASSERT_TRUE(db);
  // A copy, so the spoil step can edit a script without touching the shipped list.
  std::vector<Migration> list(migrations().begin(), migrations().end());
  GetParam().spoil(db.get(), list);

  auto applied = apply_migrations(db.get(), list);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().display(), GetParam().error);
  // This table comes from a version after 21. Its absence shows that nothing was applied before
  // the refusal.
  EXPECT_FALSE(has_table(db.get(), "cached_delivery_zones"));
}

INSTANTIATE_TEST_SUITE_P(Cases, OfflineMigratorRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // gtest accepts only letters, digits and underscores in parameter
                           // names, so "script edited after release" becomes
                           // script_edited_after_release.
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST(OfflineMigrator, FailingScriptLeavesTheLastGoodVersion) {
  TempDir dir;
  Database db = open_db(dir / "brevol-offline.db");
  ASSERT_TRUE(db);
  // Versions 1 to 3, then a version 4 whose second statement fails, then the real version 5 (index
  // 4).
  std::vector<Migration> list(migrations().begin(), migrations().begin() + 3);
  list.push_back({4, "half a migration",
                  "CREATE TABLE IF NOT EXISTS half_done (x TEXT);\nINSERT INTO no_such_table VALUES (1);",
                  MigrationKind::up});
  list.push_back(migrations()[4]);

  auto applied = apply_migrations(db.get(), list);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().display(), "migration 4 (half a migration) failed: no such table: no_such_table (code: 1)");
  // The first statement of the failing script created half_done. Its absence shows the whole
  // script was rolled back.
  EXPECT_FALSE(has_table(db.get(), "half_done"));
  // Version 5 never ran: applying stops at the first failure.
  EXPECT_FALSE(has_table(db.get(), "cached_sale_snapshot"));
  // Only 1 to 3 are recorded. The failing version leaves no row behind, not even one marked
  // unsuccessful.
  EXPECT_EQ(rows(db.get(), "SELECT group_concat(version) FROM applied_migrations"),
            (std::vector<std::vector<std::string>>{{"1,2,3"}}));
  // sqlite3_get_autocommit returns nonzero only outside a transaction, so the failure left none
  // open on this connection.
  EXPECT_EQ(sqlite3_get_autocommit(db.get()), 1);
}

// The start-up guard tells a busy database from a broken one by this code.
TEST(OfflineMigrator, BusyDatabaseFailsWithTheBusyCode) {
  TempDir dir;
  const auto path = dir / "brevol-offline.db";
  ASSERT_TRUE(migrated_db(path, migrations().first(21)));
  Database holder = open_db(path);
  ASSERT_TRUE(holder);
  // Holds the write lock until the ROLLBACK below, so the other connection cannot begin writing.
  run(holder.get(), "BEGIN IMMEDIATE");

  Database db = open_db(path);
  ASSERT_TRUE(db);
  // The pending-version checks pass on this connection. The lock error is reported against 23, the
  // first script it tried, with SQLite's busy code 5.
  auto applied = apply_migrations(db.get(), migrations());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().display(),
            "migration 23 (the delivery zones and their fees, so a till with no link can ring a delivery) failed: "
            "database is locked (code: 5)");

  run(holder.get(), "ROLLBACK");
  // Once the lock is released, the same call on the same connection applies all four pending
  // versions.
  applied = apply_migrations(db.get(), migrations());
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(*applied, (std::vector<std::int64_t>{23, 24, 25, 26}));
}

// Two connections migrating at once (the SQL bridge and the start-up guard's
// later check): the one that waited finds the versions already recorded.
TEST(OfflineMigrator, WaiterSkipsWhatAnotherConnectionApplied) {
  TempDir dir;
  const auto path = dir / "brevol-offline.db";
  ASSERT_TRUE(migrated_db(path, migrations().first(21)));
  Database other = open_db(path);
  ASSERT_TRUE(other);
  run(other.get(), "BEGIN IMMEDIATE");

  // result starts as an empty success, so if the handler never ran, the comparison with 23 to 26
  // below fails.
  struct Meanwhile {
    sqlite3* other;
    std::expected<std::vector<std::int64_t>, MigrationError> result = std::vector<std::int64_t>{};
  } meanwhile{other.get()};
  Database db = open_db(path);
  ASSERT_TRUE(db);
  // Called when `db` finds the write lock taken: the other connection lets
  // go of it, migrates in full, and `db` tries again.
  sqlite3_busy_handler(
      db.get(),
      [](void* context, int) {
        // The second argument, the count of earlier calls for this lock, is not used: the handler
        // migrates on the first call.
        auto* m = static_cast<Meanwhile*>(context);
        (void)exec(m->other, "ROLLBACK");
        m->result = apply_migrations(m->other, migrations());
        // A nonzero return tells SQLite to try for the lock again, and by then the versions are
        // recorded.
        return 1;
      },
      &meanwhile);

  auto applied = apply_migrations(db.get(), migrations());
  ASSERT_TRUE(meanwhile.result) << meanwhile.result.error().display();
  EXPECT_EQ(*meanwhile.result, (std::vector<std::int64_t>{23, 24, 25, 26}));
  ASSERT_TRUE(applied) << applied.error().display();
  // The waiting connection re-reads the record after getting the lock, so it applies nothing.
  EXPECT_TRUE(applied->empty());
  // 21 versions from the setup plus 23 to 26 gives 25 rows, with no version recorded twice.
  EXPECT_EQ(rows(db.get(), "SELECT count(*) FROM applied_migrations"), (std::vector<std::vector<std::string>>{{"25"}}));
}

}  // namespace
}  // namespace brevol::offline
