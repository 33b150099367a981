// The real brevol-recovery, run from the recovery folder of a till's data
// under a temporary folder: it waits for the till's process, restores the
// newest install backup, records the result and starts the till again (a
// small script standing in for the host that reports its version).
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "restore.h"
#include "shop.h"
#include "state.h"
#include "testing/test_limit.h"

namespace brevol::recovery {
namespace {

using brevol_testing::read_file;

// Runs the restore twice, each in a fresh Shop: once after a failed start, where begin_install
// leaves the install of 0.5.0 over 0.4.8 pending, and once after a revert of 0.5.0, which
// mark_came_up records as having come up. Both must end with 0.4.8 started and its files and data
// back. They differ in what is recorded: an outcome plus a skip-version file for the failed start,
// a revert record and no skip file for the revert.
TEST(Recovery, RestoresTheBackupByteForByteRecordsTheResultAndStartsTheOldVersion) {
  const struct {
    const char* reason;
    bool revert;
  } cases[] = {{"start_failed", false}, {"revert", true}};
  // Each case builds its own Shop under a new temporary folder, so nothing one case leaves can
  // reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Shop shop;
    if (c.revert) {
      ASSERT_TRUE(brevol_backup::state::mark_came_up(shop.layout, "0.5.0"));
    } else {
      ASSERT_TRUE(brevol_backup::state::begin_install(shop.layout, "0.4.8", "0.5.0"));
    }
    std::vector<std::string> options{"--reason", c.reason};
    // Only the failed start passes --detail; the same text must come back in the recorded
    // outcome's detail.
    if (!c.revert) options.insert(options.end(), {"--detail", "0.5.0 started 3 times without opening"});

    // restore_with spawns a till process and passes its pid as --wait-pid, so the recovery program
    // runs on only after that process ends.
    const auto done = shop.restore(options);
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_EQ(shop.started_version(), "0.4.8");

    // The checksums were written by Shop's constructor while the folder still held 0.4.8, so this
    // compares the restored content byte for byte against the files as installed.
    const auto checked = testing::run({"sh", "-c", "cd '" + shop.folder.string() + "' && sha256sum --check '" +
                                                       (shop.temp / "program.sha256").string() + "'"});
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(testing::tree_of(shop.folder), shop.saved_program) << "same files, permission bits, nothing more";
    // Without Sales, Shop overwrote the database with 0.5.0's text and added a -wal file; the
    // restore must bring back the backed-up text and leave no journal of 0.5.0 beside it.
    EXPECT_EQ(read_file(shop.layout.root() / "brevol-offline.db"), "database of 0.4.8");
    EXPECT_FALSE(std::filesystem::exists(shop.layout.root() / "brevol-offline.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(shop.layout.recovery_dir() / "restore-journal.json"));

    // Read back through the state module: the pending install is cleared and last_restored names
    // 0.4.8 in both cases.
    const auto state = brevol_backup::state::read(shop.layout);
    EXPECT_FALSE(state.pending);
    ASSERT_TRUE(state.last_restored);
    EXPECT_EQ(state.last_restored->version, "0.4.8");
    if (c.revert) {
      EXPECT_FALSE(state.outcome);
      ASSERT_TRUE(state.revert);
      EXPECT_EQ(state.revert->from, "0.5.0");
      EXPECT_EQ(state.revert->to, "0.4.8");
      EXPECT_FALSE(std::filesystem::exists(shop.layout.skip_version_file()));
    } else {
      ASSERT_TRUE(state.outcome);
      EXPECT_EQ(state.outcome->version, "0.4.8");
      EXPECT_EQ(state.outcome->reason, "start_failed");
      EXPECT_EQ(state.outcome->detail, "0.5.0 started 3 times without opening");
      EXPECT_TRUE(state.outcome->restored);
      // The skip-version file is compared as exact text, two-space indentation included, and names
      // the version that failed, 0.5.0.
      EXPECT_EQ(read_file(shop.layout.skip_version_file()), "{\n  \"version\": \"0.5.0\"\n}");
    }
  }
}

// 0.5.0's writes left in the journal of a till killed mid-day: the database
// file itself does not hold them.
void sell_in_a_till_killed_mid_day(const std::filesystem::path& database, const std::string& sql) {
  // The SQLite shell gets WAL mode, then the SQL, then a SELECT whose printed 'sold' proves that
  // every statement before it has run.
  testing::Spawned shell = testing::spawn({BREVOL_SQLITE_SHELL, database.string()});
  const std::string input = "PRAGMA journal_mode=WAL;\n" + sql + "\nSELECT 'sold';\n";
  EXPECT_EQ(::write(shell.in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Reads until 'sold' appears or the time limit passes; the next line shows what was seen if it
  // never came.
  const std::string seen = testing::read_until_end(shell.out, brevol_testing::test_limit(std::chrono::seconds(120)), "sold");
  EXPECT_NE(seen.find("sold"), std::string::npos) << seen;
  ::kill(shell.pid, SIGKILL);
  testing::wait_for(shell.pid);
  ::close(shell.in);
  ::close(shell.out);
  // Confirms the writes really are left in the journal; without this the journal case would test
  // nothing more than the closed-till case.
  EXPECT_GT(std::filesystem::file_size(database.string() + "-wal"), 0u);
}

// Collects every file in the data root whose name starts with the kept-aside prefix. Sorting puts
// the database first, because its -wal and other companions share its name as a prefix and a
// prefix sorts before any longer name.
std::vector<std::filesystem::path> kept_databases(const brevol_backup::layout::Layout& layout) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(layout.root()))
    if (entry.path().filename().string().starts_with("brevol-offline.db.replaced-")) out.push_back(entry.path());
  std::ranges::sort(out);
  return out;
}

// Prints the comma-joined sale ids, '|', then the next invoice number: one sale gives "sold under
// 0.5.0|8\n", while no sale makes group_concat NULL, which prints as empty, giving "|7\n".
constexpr const char* sales_and_next_number =
    "SELECT (SELECT group_concat(id) FROM sales), (SELECT next FROM number_state);";

// The day's sales written under the newer version survive going back to a
// version that can open the database; only a database the newer version
// migrated is replaced by the copy taken at the install, and that database
// is kept beside it, with its journal, for staff and support to take the
// sales from. The revert's record names where.
TEST(Recovery, GoingBackKeepsTheDaysSalesUnlessTheNewerVersionMigratedTheDatabase) {
  // Whether 0.5.0's SQL reached the database file through a shell that ended normally, or stayed
  // only in the journal of a shell that was killed.
  enum class Written { by_a_till_that_closed, in_the_journal_of_a_killed_till };
  // Records migration 3 with 1 in the success column, adds a note column, sells once under 0.5.0
  // and moves the next number from 7 to 8.
  const std::string migrated_and_sold =
      "INSERT INTO applied_migrations VALUES (3, 'notes', 0, 1, x'03'); ALTER TABLE sales ADD COLUMN note TEXT;"
      "INSERT INTO sales VALUES ('sold under 0.5.0', 'x'); UPDATE number_state SET next = 8;";
  // With no migration the live database keeps 0.5.0's changes (next 8) and nothing is kept aside.
  // Any row for migration 3, even one whose success column is 0, makes the restore bring back
  // 0.4.8's copy ("|7") and keep the newer database aside.
  const struct {
    const char* name;
    const char* reason;
    std::string under_0_5_0;
    Written written;
    const char* left;  // the sales, then the next invoice number
    const char* kept;  // the same, of the database kept aside; none when the live one stayed
  } cases[] = {
      {"revert, no migration", "revert", "INSERT INTO sales VALUES ('sold under 0.5.0'); UPDATE number_state SET next = 8;",
       Written::by_a_till_that_closed, "sold under 0.5.0|8\n", nullptr},
      {"failed start, no migration", "start_failed", "UPDATE number_state SET next = 8;", Written::by_a_till_that_closed,
       "|8\n", nullptr},
      {"revert after a migration", "revert", migrated_and_sold, Written::by_a_till_that_closed, "|7\n",
       "sold under 0.5.0|8\n"},
      {"revert after a migration, the sale in the journal", "revert", migrated_and_sold,
       Written::in_the_journal_of_a_killed_till, "|7\n", "sold under 0.5.0|8\n"},
      {"revert after a failed migration", "revert",
       "INSERT INTO applied_migrations VALUES (3, 'notes', 0, 0, x'03'); UPDATE number_state SET next = 8;",
       Written::by_a_till_that_closed, "|7\n", "|8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the journal case Shop writes nothing under 0.5.0; the SQL then runs through the killed
    // shell, so it lives only in the -wal file.
    const bool journal = c.written == Written::in_the_journal_of_a_killed_till;
    Shop shop(true, Sales{database_of_0_4_8, journal ? "" : c.under_0_5_0});
    if (journal) sell_in_a_till_killed_mid_day(shop.database(), c.under_0_5_0);
    ASSERT_TRUE(brevol_backup::state::mark_came_up(shop.layout, "0.5.0"));
    const auto done = shop.restore({"--reason", c.reason});
    EXPECT_EQ(done.status, 0) << done.out;
    EXPECT_EQ(shop.started_version(), "0.4.8");
    EXPECT_EQ(testing::tree_of(shop.folder), shop.saved_program);
    EXPECT_EQ(testing::run({BREVOL_SQLITE_SHELL, shop.database().string(), sales_and_next_number}).out, c.left);
    // display-size.json was written before the backup and is not part of the database, so it must
    // come through unchanged.
    EXPECT_EQ(read_file(shop.layout.root() / "display-size.json"), "{\"size\":1}");

    const auto kept = kept_databases(shop.layout);
    // The state file is parsed directly so that databaseKeptAs can be checked; it is null when
    // there is no revert record or the record lacks the field.
    const auto record = nlohmann::json::parse(read_file(brevol_backup::state::state_path(shop.layout)))["revert"];
    const auto kept_as = record.is_object() ? record.value("databaseKeptAs", nlohmann::json()) : nlohmann::json();
    // A case that keeps the live database must leave no kept-aside file and name none; continue
    // skips the checks on kept files.
    if (!c.kept) {
      EXPECT_TRUE(kept.empty());
      EXPECT_TRUE(kept_as.is_null()) << record;
      continue;
    }
    ASSERT_FALSE(kept.empty());
    const auto& database = kept.front();
    // Every kept file must belong to the kept database, sharing its name as a prefix, and must be
    // readable by the owner alone (0600).
    for (const auto& file : kept) {
      EXPECT_TRUE(file.string().starts_with(database.string())) << file << " is not one of " << database;
      EXPECT_EQ(std::filesystem::status(file).permissions(), perms(0600)) << file;
    }
    if (journal) {
      // The killed till's journal must have moved along with the database, exactly once.
      EXPECT_EQ(std::ranges::count(kept, std::filesystem::path(database.string() + "-wal")), 1);
    }
    // The kept database is opened together with its journal, so the 0.5.0 sale and next number 8
    // show even when they were only in the -wal file.
    EXPECT_EQ(testing::run({BREVOL_SQLITE_SHELL, database.string(), sales_and_next_number}).out, c.kept);
    EXPECT_NE(done.out.find("is kept as " + database.string()), std::string::npos) << done.out;
    // Only a revert writes a revert record, so databaseKeptAs is checked just for the revert
    // cases.
    if (std::string(c.reason) == "revert") {
      EXPECT_EQ(kept_as, database.string()) << record;
    }
  }
}

// Each case makes the restore fail in a different place and expects the same result: exit status
// 1, "the restore failed: " followed by the cause, the program's parent folder untouched, no host
// started, the install still pending and an outcome for 0.5.0 with restored false. The
// flipped-byte case keeps the file's size, so only a check of the content can find it.
TEST(Recovery, AFailedRestoreSaysWhyStartsNothingAndKeepsTheGuardArmed) {
  const struct {
    const char* name;
    bool with_backup;
    std::function<void(Shop&)> arrange;
    const char* detail;
  } cases[] = {
      {"no backup at all", false, [](Shop&) {}, "no backup to restore"},
      {"a saved program file of another size", true,
       [](Shop& shop) { shop.damage_saved_file("install/lib/engine.so", [](std::string& b) { b += "tampered"; }); },
       "install/lib/engine.so does not match its manifest"},
      {"a saved program file with one byte flipped", true,
       [](Shop& shop) { shop.damage_saved_file("install/lib/engine.so", [](std::string& b) { b[1] ^= 0x20; }); },
       "install/lib/engine.so does not match its manifest"},
      {"a restore marker whose place a folder takes", true,
       [](Shop& shop) { testing::write_tree(shop.layout.recovery_dir() / "restore-journal.json", {{"x", ""}}); },
       "restore-journal.json: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shop shop(c.with_backup);
    ASSERT_TRUE(brevol_backup::state::begin_install(shop.layout, "0.4.8", "0.5.0"));
    c.arrange(shop);
    // Taken from the folder's parent, so that a staging or aside folder left beside the program
    // would show up as a difference too.
    const auto program = testing::tree_of(shop.folder.parent_path());
    const auto done = shop.restore({"--reason", "start_failed", "--detail", "0.5.0 started 3 times without opening"});
    EXPECT_EQ(done.status, 1);
    EXPECT_NE(done.out.find(std::string("the restore failed: ")), std::string::npos) << done.out;
    EXPECT_NE(done.out.find(c.detail), std::string::npos) << done.out;
    // The parent folder's tree must equal the one taken before the restore.
    EXPECT_EQ(testing::tree_of(shop.folder.parent_path()), program) << "the program is exchanged whole or not at all";
    EXPECT_FALSE(shop.host_was_started()) << "the version that failed would only hand over again";
    const auto state = brevol_backup::state::read(shop.layout);
    EXPECT_TRUE(state.pending) << "the guard acts again at the next start";
    ASSERT_TRUE(state.outcome);
    EXPECT_EQ(state.outcome->version, "0.5.0");
    EXPECT_NE(state.outcome->detail.value_or("").find(c.detail), std::string::npos) << *state.outcome->detail;
    EXPECT_FALSE(state.outcome->restored);
    EXPECT_FALSE(std::filesystem::exists(shop.layout.skip_version_file()));
  }
}

// When the backup fails its check before anything changed, a revert ends differently from a failed
// start: it starts 0.5.0, the version that had come up, and removes its marker.
TEST(Recovery, ARevertThatChangedNothingStartsTheVersionThatCameUp) {
  Shop shop;
  ASSERT_TRUE(brevol_backup::state::mark_came_up(shop.layout, "0.5.0"));
  shop.damage_saved_file("install/lib/engine.so", [](std::string& b) { b[1] ^= 0x20; });
  const auto done = shop.restore({"--reason", "revert"});
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(shop.started_version(), "0.5.0");
  const auto outcome = brevol_backup::state::read(shop.layout).outcome;
  ASSERT_TRUE(outcome);
  EXPECT_NE(outcome->detail.value_or("").find("install/lib/engine.so does not match its manifest"), std::string::npos);
  EXPECT_FALSE(outcome->restored);
  EXPECT_FALSE(std::filesystem::exists(shop.layout.recovery_dir() / "restore-journal.json"));
}

// A resumed revert cannot tell what its first run changed, so when it fails
// it does what any failed restore does, whatever the version in place.
TEST(Recovery, AResumedRevertThatFailsStartsNoTillAndKeepsItsMarker) {
  // phase is written into the marker by revert_cut_short; program_put_back says whether the folder
  // already holds 0.4.8, as a first run that reached "asideDone" would have left it.
  const struct {
    const char* name;
    const char* phase;
    bool program_put_back;
  } cases[] = {
      {"cut short before the program went back", "started", false},
      {"cut short after the program went back", "asideDone", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shop shop;
    shop.revert_cut_short(c.phase);
    if (c.program_put_back) {
      std::filesystem::remove_all(shop.folder);
      // cp -a keeps the modes, so the folder matches the backup's install tree exactly.
      ASSERT_EQ(testing::run({"cp", "-a", (shop.shop_backup() / "install").string(), shop.folder.string()}).status, 0);
    }
    // The backup is damaged only after the copy, so the resumed run fails its check while the
    // folder already holds good 0.4.8 files.
    shop.damage_saved_file("install/lib/engine.so", [](std::string& b) { b[1] ^= 0x20; });
    const auto program = testing::tree_of(shop.folder);

    const auto done = shop.restore({"--reason", "revert"});
    EXPECT_EQ(done.status, 1) << done.out;
    EXPECT_NE(done.out.find("install/lib/engine.so does not match its manifest"), std::string::npos) << done.out;
    EXPECT_FALSE(shop.host_was_started());
    // The marker stays so that the next start resumes the revert.
    EXPECT_TRUE(std::filesystem::exists(shop.marker())) << "the next start must try again";
    EXPECT_EQ(testing::tree_of(shop.folder), program);
    const auto state = brevol_backup::state::read(shop.layout);
    // A failed resume records no revert, only an outcome with restored false.
    EXPECT_FALSE(state.revert);
    ASSERT_TRUE(state.outcome);
    EXPECT_FALSE(state.outcome->restored);
  }
}

// The install of 0.5.0 and a leftover at the staging name both get folders without owner write
// (0555). When the tests run as root, restore_with drops capabilities, so these modes really stop
// a removal unless the recovery program changes them first.
TEST(Recovery, ReadOnlyFoldersOfTheFailedVersionOrOfALeftoverNeverStopARestore) {
  Shop shop;
  ASSERT_TRUE(brevol_backup::state::begin_install(shop.layout, "0.4.8", "0.5.0"));
  // 0.5.0 came from an archive whose folders had no owner write, and an
  // earlier restore left such a tree at the staging name.
  const auto staging = shop.folder.parent_path() / ".Brevol.incoming";
  testing::write_tree(staging, {{"bin/brevol-pos", "left over"}});
  // The mode of staging itself is changed last, after its bin folder, since under 0555 the mode of
  // an entry inside can still be changed.
  for (const auto& folder : {shop.folder / "bin", shop.folder / "share", staging / "bin", staging})
    std::filesystem::permissions(folder, perms(0555));

  const auto done = shop.restore({"--reason", "start_failed", "--detail", "x"});
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(shop.started_version(), "0.4.8");
  auto restored = testing::tree_of(shop.folder);
  EXPECT_EQ(restored, shop.saved_program);
  // One entry more than the restored tree is allowed; anything else, such as the leftover staging
  // tree or 0.5.0 set aside, would raise the count.
  EXPECT_EQ(testing::tree_of(shop.folder.parent_path()).size(), restored.size() + 1) << "nothing left beside";
}

TEST(Recovery, TheProgramTheInstallReplacedStandsInForADamagedCopy) {
  Shop shop;
  ASSERT_TRUE(brevol_backup::state::begin_install(shop.layout, "0.4.8", "0.5.0"));
  const auto replaced = shop.folder.parent_path() / ".Brevol.replaced";
  ASSERT_EQ(testing::run({"cp", "-a", (shop.shop_backup() / "install").string(), replaced.string()}).status, 0);
  shop.damage_saved_file("install/lib/engine.so", [](std::string& b) { b[1] ^= 0x20; });

  const auto done = shop.restore({"--reason", "start_failed", "--detail", "x"});
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(shop.started_version(), "0.4.8");
  EXPECT_EQ(testing::tree_of(shop.folder), shop.saved_program);
  EXPECT_FALSE(std::filesystem::exists(replaced));
  EXPECT_TRUE(brevol_backup::state::read(shop.layout).outcome->restored);
}

// Holds restore.lock with flock for as long as the Holder lives. "echo held" is printed only once
// the lock is taken, and Holder waits for it, so the restore runs only while the lock is held.
TEST(Recovery, ASecondRestoreWhileOneRunsChangesNothing) {
  Shop shop;
  ASSERT_TRUE(brevol_backup::state::begin_install(shop.layout, "0.4.8", "0.5.0"));
  // Taken before the lock file exists, which is why restore.lock is removed from the later tree
  // before the comparison.
  const auto before = testing::tree_of(shop.temp.path());
  const auto lock = shop.layout.recovery_dir() / "restore.lock";
  {
    testing::Holder running({"flock", lock.string(), "sh", "-c", "echo held; cat"}, "", "held");
    const auto done = shop.restore({"--reason", "start_failed", "--detail", "x"});
    EXPECT_EQ(done.status, 1);
    EXPECT_NE(done.out.find("brevol-recovery: another restore is running; nothing was restored"), std::string::npos)
        << done.out;
  }
  auto after = testing::tree_of(shop.temp.path());
  const std::string recovery = std::filesystem::relative(shop.layout.recovery_dir(), shop.temp.path()).string();
  // guard.log is checked for its ERROR line and then also removed from the tree, so only an
  // unexpected change makes before and after differ.
  after.erase(recovery + "/restore.lock");
  // Said where staff and support look, as the till starts nothing itself.
  EXPECT_NE(read_file(shop.layout.recovery_dir() / "guard.log")
                .find(" ERROR brevol-recovery: another restore is running; nothing was restored\n"),
            std::string::npos);
  after.erase(recovery + "/guard.log");
  EXPECT_EQ(after, before);
}

// A lock that cannot be taken at all (a FIFO put at its name) is not another
// restore, which would start the till itself: nothing is restored, and the
// till that asked for a revert, whole in its place, starts again. A version
// that failed, or a restore cut short, would only hand over again.
TEST(Recovery, ARestoreLockThatCannotBeTakenRestoresNothingAndStartsOnlyTheTillThatAskedForARevert) {
  // started names the version whose host must report, or is nullptr when no host may start at all.
  const struct {
    const char* name;
    std::function<void(Shop&)> arrange;
    std::vector<std::string> options;
    const char* started;  // none when no till may start
  } cases[] = {
      {"a revert staff asked for", [](Shop& shop) { EXPECT_TRUE(brevol_backup::state::mark_came_up(shop.layout, "0.5.0")); },
       {"--reason", "revert"}, "0.5.0"},
      {"a version that never opened",
       [](Shop& shop) { EXPECT_TRUE(brevol_backup::state::begin_install(shop.layout, "0.4.8", "0.5.0")); },
       {"--reason", "start_failed", "--detail", "x"}, nullptr},
      {"a revert cut short", [](Shop& shop) { shop.revert_cut_short("started"); }, {"--reason", "revert"}, nullptr},
  };
  const std::string refused = "brevol-recovery: cannot take the restore lock: not a regular file; nothing was restored";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shop shop;
    c.arrange(shop);
    // A FIFO at the lock's name makes the lock impossible to take; it is made before `before` is
    // taken, so it counts as unchanged.
    ASSERT_EQ(::mkfifo((shop.layout.recovery_dir() / "restore.lock").c_str(), 0600), 0);
    const auto before = testing::tree_of(shop.temp.path());

    const auto done = shop.restore(c.options);
    EXPECT_EQ(done.status, 1);
    EXPECT_NE(done.out.find(refused), std::string::npos) << done.out;
    if (c.started) {
      EXPECT_EQ(shop.started_version(), c.started);
    } else {
      EXPECT_FALSE(shop.host_was_started());
    }
    EXPECT_NE(read_file(shop.layout.recovery_dir() / "guard.log").find(" ERROR " + refused + "\n"), std::string::npos);
    auto after = testing::tree_of(shop.temp.path());
    after.erase(std::filesystem::relative(shop.layout.recovery_dir() / "guard.log", shop.temp.path()).string());
    EXPECT_EQ(after, before);
  }
}

// Reads every version the stand-in hosts reported into `keep`, a read-write
// descriptor of the FIFO held since before any start (so no host blocks on
// it), waiting for the first. Then puts a plain file in the FIFO's place, so
// a host that reports late neither blocks nor is mistaken for a later one.
std::vector<std::string> versions_started(const std::filesystem::path& fifo, int keep) {
  // Waits until a host has written, for at most the test limit.
  pollfd p{keep, POLLIN, 0};
  EXPECT_GT(::poll(&p, 1, static_cast<int>(brevol_testing::test_limit(std::chrono::seconds(120)).count())), 0)
      << "no till was started";
  std::string text;
  char buffer[256];
  // keep is both non-blocking and a writer, so read never waits for more and never sees end of
  // file; the loop stops once the FIFO is drained.
  for (ssize_t got; (got = ::read(keep, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  std::filesystem::remove(fifo);
  // An empty regular file takes the FIFO's place, so a host that writes later neither blocks nor
  // reaches the next reading.
  testing::write_tree(fifo.parent_path(), {{fifo.filename().string(), ""}});
  ::close(keep);
  std::vector<std::string> versions;
  // Each host writes one line with echo; text "0.4.8\n0.4.8\n" gives two entries.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    versions.push_back(text.substr(start, end - start));
  return versions;
}

// A recovery killed at any step of a restore, run again as the next start
// of the till would run it, ends with the version that worked restored whole
// and started, and no install pending.
TEST(Recovery, AKillAtAnyStepOfARestoreEndsInTheOldVersionAtTheNextRun) {
  const std::vector<std::string> options{"--reason", "start_failed", "--detail", "0.5.0 started 3 times without opening"};
  // Upper bound on the steps tried; each step builds a new Shop and runs one or two restores.
  constexpr long most_steps = 1000;
  long step = 1;
  for (; step <= most_steps; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    Shop shop;
    ASSERT_TRUE(brevol_backup::state::begin_install(shop.layout, "0.4.8", "0.5.0"));
    // Holding a read-write end before any start lets a host's open for writing return at once
    // instead of waiting for a reader.
    const int keep = ::open(shop.host_started.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    // The preload kills the recovery program at file-system step `step`. The ASan options let a
    // sanitized build accept the preload ahead of its runtime and skip leak reports.
    const auto killed = shop.restore(options, {"env", std::string("LD_PRELOAD=") + BREVOL_KILL_PRELOAD,
                                               "BREVOL_KILL_AT=" + std::to_string(step),
                                               "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    // Status 137 (128 + 9) means SIGKILL ended the run; any other status means the restore took
    // fewer steps than `step`.
    const bool finished = killed.status != 128 + SIGKILL;
    if (finished) {
      EXPECT_EQ(killed.status, 0) << killed.out;
    } else {
      // Runs again without the preload, as the next start of the till would.
      const auto again = shop.restore(options);
      EXPECT_EQ(again.status, 0) << again.out;
    }
    // Every host started by either run must be 0.4.8; a run killed after starting one contributes
    // a line too.
    const auto versions = versions_started(shop.host_started, keep);
    EXPECT_FALSE(versions.empty());
    for (const auto& version : versions) EXPECT_EQ(version, "0.4.8");
    const auto restored = testing::tree_of(shop.folder);
    EXPECT_EQ(restored, shop.saved_program);
    EXPECT_EQ(testing::tree_of(shop.folder.parent_path()).size(), restored.size() + 1) << "nothing left beside";
    EXPECT_EQ(read_file(shop.database()), "database of 0.4.8");
    EXPECT_FALSE(std::filesystem::exists(shop.layout.root() / "brevol-offline.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(shop.layout.recovery_dir() / "restore-journal.json"));
    EXPECT_FALSE(brevol_backup::state::read(shop.layout).pending);
    // Stops at the first run the kill did not reach, or at the first failure, so that one fault is
    // not repeated for up to 1000 steps.
    if (finished || ::testing::Test::HasFailure()) break;
  }
  // A step above 1 shows that at least step 1 killed the program.
  EXPECT_GT(step, 1) << "the kill never happened: the preloaded steps did not reach the program";
  EXPECT_LE(step, most_steps) << "the restore never finished within the steps tried";
}

// Each bad command line must exit 64 with its message after "brevol-recovery: ", and no state file
// may appear. The last case runs the program from its build location rather than from the recovery
// folder.
TEST(Recovery, RefusesCommandLinesItDoesNotKnow) {
  Shop shop(false);
  const std::string program = shop.program().string();
  const struct {
    std::vector<std::string> argv;
    const char* error;
  } cases[] = {
      {{program, "restart"}, "unknown command: restart"},
      {{program, "restore", "--reason", "revert"}, "--wait-pid is required"},
      {{program, "restore", "--wait-pid", "12x", "--reason", "revert"}, "not a process id: 12x"},
      {{program, "restore", "--wait-pid", "1", "--reason", "Revert"}, "not a failure code: Revert"},
      {{program, "restore", "--wait-pid", "1", "--reason"}, "--reason needs a value"},
      {{program, "restore", "--wait-pid", "1"}, "--reason is required"},
      {{BREVOL_RECOVERY, "restore", "--wait-pid", "1", "--reason", "revert"},
       "runs only from the recovery folder of the till's data"},
  };
  for (const auto& c : cases) {
    // exec "$@" 2>&1 merges the program's standard error into the output that is searched.
    std::vector<std::string> argv{"sh", "-c", "exec \"$@\" 2>&1", "sh"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const auto refused = testing::run(argv);
    EXPECT_EQ(refused.status, 64) << c.error;
    EXPECT_NE(refused.out.find(std::string("brevol-recovery: ") + c.error), std::string::npos) << refused.out;
  }
  EXPECT_FALSE(std::filesystem::exists(brevol_backup::state::state_path(shop.layout)));
}

}  // namespace
}  // namespace brevol::recovery
