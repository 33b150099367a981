// The guard's pieces that need no process of their own: telling a busy
// database apart, the guard log's size limit, the failure's debug form, the
// recovery program's command line and the database's migrations.
#include <gtest/gtest.h>

#include "process.h"
#include "safe_update/came_up.h"
#include "safe_update/guard.h"
#include "safe_update/guard_log.h"
#include "safe_update/migrate.h"
#include "safe_update/recovery_launch.h"
#include "testing/temp_dir.h"

namespace brevol::safe_update {
namespace {

using namespace std::chrono;
using brevol_backup::failure::FailureCode;
using brevol_testing::read_file;

// Each row pairs an error text with whether guard::is_transient must treat it as passing. Every
// row marked true holds "busy" or "locked" in some letter case. A missing table, a disk error and
// a bare code in parentheses must all count as lasting. Each row's text is streamed on failure, so
// a failing row names itself.
TEST(IsTransient, BusyAndLockedInAnyCaseOrByCode) {
  const struct {
    const char* error;
    bool transient;
  } cases[] = {
      {"open the till database: database is locked (code: 5)", true},
      {"DATABASE IS LOCKED", true},
      {"Database Is Busy", true},
      {"migration 3 (x) failed: database table is locked (code: 6)", true},
      {"migration 3 (x) failed: no such table: y (code: 1)", false},
      {"disk I/O error (code: 10)", false},
      {"(code: 50)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(guard::is_transient(c.error), c.transient) << c.error;
}

// The same file is rewritten for two sizes. At exactly guard::guard_log_limit bytes, the new line
// is appended after the old content. At one byte more, the old content is dropped and the file
// holds only the new line, so the limit itself is still allowed.
TEST(GuardLog, ALogAboveTheLimitStartsAfreshWithTheNewLine) {
  brevol_testing::TempDir temp;
  const auto file = temp / "guard.log";
  // A fixed instant with milliseconds lets the expected line's timestamp be written out literally:
  // UTC with a +00:00 offset and three fractional digits.
  const auto now = sys_days{2025y / March / 1} + 10h + 20min + 30s + 250ms;
  const std::string line = "2025-03-01T10:20:30.250+00:00 WARN next\n";
  for (std::uintmax_t size : {guard::guard_log_limit, guard::guard_log_limit + 1}) {
    const std::string before(size, 'x');
    // Truncating on each round keeps the second size from building on the first round's appended
    // line.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
    guard::append_guard_line(file, log::Level::warn, "next", now);
    EXPECT_EQ(read_file(file), size > guard::guard_log_limit ? line : before + line) << size;
  }
}

// An absent detail prints None, and a present one is quoted inside Some(...).
TEST(GuardFailure, DebugFormQuotesTheDetail) {
  EXPECT_EQ(guard::debug_form({FailureCode::StartFailed, "0.4.9 started 3 times without opening"}),
            "Failure { reason: StartFailed, detail: Some(\"0.4.9 started 3 times without opening\") }");
  EXPECT_EQ(guard::debug_form({FailureCode::MigrationFailed, "say \"no\"\\\n\x01"}),
            "Failure { reason: MigrationFailed, detail: Some(\"say \\\"no\\\"\\\\\\n\\u{1}\") }");
  EXPECT_EQ(guard::debug_form({FailureCode::InstallFailed, std::nullopt}), "Failure { reason: InstallFailed, detail: None }");
}

// The arguments always begin with restore, --wait-pid, the caller's pid, --reason and the code's
// snake_case name. --detail and its text are added only when a detail is given, and a detail with
// a space stays one argument.
TEST(RecoveryCommandLine, FiveArgumentsOrSevenWithADetail) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(restore_arguments(FailureCode::Revert, std::nullopt),
            (std::vector<std::string>{"restore", "--wait-pid", pid, "--reason", "revert"}));
  EXPECT_EQ(restore_arguments(FailureCode::InstallFailed, "a b"),
            (std::vector<std::string>{"restore", "--wait-pid", pid, "--reason", "install_failed", "--detail", "a b"}));
}

// migrate on a path with no database succeeds without creating the file, and migrations_applied
// reports false. Once a database exists holding an unrelated table, migrate brings it up to date
// and migrations_applied turns true.
TEST(GuardMigrations, ANewDatabaseIsLeftAloneAndAnExistingOneIsBroughtUpToDate) {
  brevol_testing::TempDir temp;
  const auto database = temp / "brevol-offline.db";
  EXPECT_TRUE(guard::migrate(database));
  // Checked right after migrate, so a migrate that created an empty database would fail here.
  EXPECT_FALSE(std::filesystem::exists(database));
  EXPECT_EQ(guard::migrations_applied(database), false);

  // The sqlite3 shell creates the file with a foreign table, so the database exists but records no
  // migration yet.
  auto made = testing::run({BREVOL_SQLITE_SHELL, database.string(), "CREATE TABLE before_us (x);"});
  ASSERT_EQ(made.status, 0);
  EXPECT_EQ(guard::migrations_applied(database), false);
  EXPECT_TRUE(guard::migrate(database));
  EXPECT_EQ(guard::migrations_applied(database), true);
  // The migrator built from the offline list holds exactly as many migrations as that list.
  EXPECT_EQ(guard::migrator(offline::migrations()).size(), offline::migrations().size());
}

// Every call passes the same first argument and a 1 ms wait, so only the database's state differs
// between checks.
TEST(VerifyBusyStart, WaitsOutABusyDatabaseAndFailsOnlyWhenVersionsAreMissing) {
  brevol_testing::TempDir temp;
  const auto database = temp / "brevol-offline.db";
  auto sqlite = [&](const std::string& sql) { ASSERT_EQ(testing::run({BREVOL_SQLITE_SHELL, database.string(), sql}).status, 0); };
  sqlite("CREATE TABLE before_us (x);");
  {
    // The Holder waits for the shell to print "held", so the exclusive transaction is in place
    // before the check runs. Leaving the block ends the shell and frees the database.
    testing::Holder busy({BREVOL_SQLITE_SHELL, database.string()}, "BEGIN EXCLUSIVE;\nSELECT 'held';\n", "held");
    EXPECT_TRUE(std::holds_alternative<busy_check::StillBusy>(verify_busy_start(3, database, milliseconds(1))));
  }
  // With the lock gone, the check verifies and leaves an applied_migrations table behind, which
  // the insert below relies on.
  EXPECT_TRUE(std::holds_alternative<busy_check::Verified>(verify_busy_start(3, database, milliseconds(1))));

  // A later program's migration is recorded: the migrator refuses, but every
  // version of this program is there, so the start counts as verified.
  sqlite("INSERT INTO applied_migrations VALUES (999, 'future', 0, 1, x'00');");
  EXPECT_TRUE(std::holds_alternative<busy_check::Verified>(verify_busy_start(3, database, milliseconds(1))));
  // Removing version 1's row leaves this program's versions incomplete. The unknown 999 then turns
  // the check into Failed, carrying the migrator's refusal text.
  sqlite("DELETE FROM applied_migrations WHERE version = 1;");
  const BusyCheck check = verify_busy_start(3, database, milliseconds(1));
  const auto* failed = std::get_if<busy_check::Failed>(&check);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, "migrate the till database: the database records migration 999, which this program does not have");
}

}  // namespace
}  // namespace brevol::safe_update
