// Row counts, the database copy and the till blockers, over databases built
// by the sqlite3 shell.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/running_host.h"
#include "process.h"
#include "runtime/run_sync.h"
#include "safe_update/blockers.h"
#include "safe_update/db.h"
#include "safe_update/safe_update.h"
#include "testing/test_limit.h"

namespace brevol::safe_update {
namespace {

using brevol::testing::RunningHost;
using brevol_testing::read_file;
using brevol_testing::TempDir;

void sqlite(const std::filesystem::path& database, const std::string& sql) {
  // Creates the folders first, so a database can be built in a folder that does not exist yet; a
  // failing ASSERT here returns from this helper only.
  std::filesystem::create_directories(database.parent_path());
  auto done = testing::run({BREVOL_SQLITE_SHELL, database.string(), sql});
  ASSERT_EQ(done.status, 0) << done.out;
}

// Two of the three rows have set_aside_at NULL, and count_unsent_outbox counts those 2.
constexpr const char* outbox_sql =
    "CREATE TABLE outbox (id INTEGER PRIMARY KEY, set_aside_at INTEGER);"
    "INSERT INTO outbox (set_aside_at) VALUES (NULL), (NULL), (1700000000000);";

TEST(CountRows, CountsWhatTheStatementSelects) {
  TempDir temp;
  const auto database = temp / "brevol-offline.db";
  // A missing database counts 0 rather than failing.
  EXPECT_EQ(db::count_rows(database, count_unsent_outbox), 0) << "no database: nothing to count";
  sqlite(database, outbox_sql);
  EXPECT_EQ(db::count_rows(database, count_unsent_outbox), 2);
  auto missing = db::count_rows(database, count_parked_carts);
  ASSERT_FALSE(missing);
  // A database without the table fails with the library's message and result code.
  EXPECT_EQ(missing.error(), "no such table: local_parked_carts (code: 1)");
}

TEST(VacuumInto, CopiesIntoAFolderWhoseNameHoldsAQuoteAndReplacesAnOldCopy) {
  TempDir temp;
  const auto source = temp / "brevol-offline.db";
  sqlite(source, outbox_sql);
  // The single quote in the folder name must reach VACUUM INTO intact; a path cut at the quote
  // would leave a folder named "it", which the last check rules out.
  const auto target = temp / "it's here" / "copy.db";
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // Round 1 puts a file that is no database at the target and adds a third unsent row, so the
      // copy must replace the old file and count 3.
      std::ofstream(target) << "an old copy that is no database";
      sqlite(source, "INSERT INTO outbox (set_aside_at) VALUES (NULL);");
    }
    auto copied = db::vacuum_into(source, target);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(db::count_rows(target, count_unsent_outbox), 2 + round);
  }
  EXPECT_FALSE(std::filesystem::exists(temp / "it"));
}

// The copy holds the shop's data: it is private from the moment it exists,
// so a copy left behind by a kill is no more readable than the database.
TEST(VacuumInto, TheCopyIsPrivateWhateverTheUmaskAndAnOldCopyWere) {
  TempDir temp;
  const auto source = temp / "brevol-offline.db";
  sqlite(source, outbox_sql);
  const auto target = temp / "recovery" / "app-update-snapshot.db";
  // Under umask 022 a new file would get 0644; the copy must be 0600 both when new and when it
  // replaces an old 0644 copy.
  const mode_t umask_before = ::umask(022);
  for (bool old_copy : {false, true}) {
    if (old_copy) {
      std::ofstream(target) << "an old copy";
      std::filesystem::permissions(target, std::filesystem::perms(0644));
    }
    auto copied = db::vacuum_into(source, target);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << (old_copy ? "over an old copy" : "new");
    EXPECT_EQ(db::count_rows(target, count_unsent_outbox), 2);
  }
  ::umask(umask_before);
}

TEST(VacuumInto, ASourceThatIsNoDatabaseFailsWithTheStatementsError) {
  TempDir temp;
  // 4096 bytes of 'x' carry no database header, so the statement fails with result code 26.
  std::ofstream(temp / "junk.db") << std::string(4096, 'x');
  auto copied = db::vacuum_into(temp / "junk.db", temp / "copy.db");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "VACUUM INTO: file is not a database (code: 26)");
}

// A print-job watcher that always reports an unfinished job.
asio::awaitable<bool> a_job_is_unfinished() { co_return true; }

TEST(TillBlockers, PrintingComesFirstAndAnUnreadableOutboxCounts) {
  RunningHost host;
  auto& holder = host.app->state<SafeUpdate>();
  const auto layout = *holder.layout();
  const auto database = layout.root() / "brevol-offline.db";
  auto blockers = [&] {
    return runtime::run_sync(host.app->runtime(), till_blockers(*host.app, layout),
                             brevol_testing::test_limit(std::chrono::seconds(120)));
  };

  // Nothing to check yields no blockers.
  EXPECT_EQ(blockers(), std::vector<BlockedReason>{}) << "no database, no print job manager";
  // A database without the outbox table: counting fails, the error is logged, and the unreadable
  // outbox still counts as unsent sales.
  sqlite(database, "CREATE TABLE unrelated (x);");
  EXPECT_EQ(blockers(), std::vector{BlockedReason::outbox_unsent});
  EXPECT_NE(read_file(host.home.log_file())
                .find("[brevol_pos_lib::safe_update][ERROR] safe update: could not read the outbox: no such table: "
                      "outbox (code: 1)"),
            std::string::npos);

  std::filesystem::remove(database);
  sqlite(database, outbox_sql);
  holder.watch_print_jobs(a_job_is_unfinished);
  // With the watcher set and 2 unsent rows, printing is listed before outbox_unsent, and the count
  // appears in the info line.
  EXPECT_EQ(blockers(), (std::vector{BlockedReason::printing, BlockedReason::outbox_unsent}));
  EXPECT_NE(read_file(host.home.log_file())
                .find("[brevol_pos_lib::safe_update][INFO] safe update: 2 offline sale(s) not sent yet"),
            std::string::npos);
}

}  // namespace
}  // namespace brevol::safe_update
