// The start-up guard run as a real process by a small driver, against real
// peers: flock(1) holding "app.lock", the sqlite3 shell holding the database,
// and a recording stand-in of the recovery program.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "config.h"
#include "layout.h"
#include "process.h"
#include "state.h"
#include "testing/temp_dir.h"
#include "testing/waits.h"

namespace brevol::safe_update {
namespace {

using namespace testing;
using brevol_testing::read_file;

// Runs the guard driver against a data folder inside a per-test temporary folder. layout and
// database are derived from data_home in declaration order, so every test works inside its own
// tree.
class GuardProcess : public ::testing::Test {
 public:
  // XDG_DATA_HOME is appended after any caller-supplied variables, such as BREVOL_KILL_AT, and
  // points the driver at data_home.
  Finished start(std::vector<std::string> env = {}) {
    env.push_back("XDG_DATA_HOME=" + data_home.string());
    return run({BREVOL_GUARD_DRIVER}, env);
  }
  // Skips the first four characters of the driver's output and reads the integer that follows.
  // std::stoi stops at the first non-digit and throws if there is none.
  static pid_t pid_of(const std::string& out) { return std::stoi(out.substr(4)); }
  void sqlite(const std::string& sql) {
    // The database lives in the layout root, which must exist before the shell can create the file
    // there.
    std::filesystem::create_directories(layout.root());
    auto done = run({BREVOL_SQLITE_SHELL, database.string(), sql});
    ASSERT_EQ(done.status, 0) << done.out;
  }
  // Records an install from 0.4.8 to 0.4.9 in the update state, which makes 0.4.9 the pending
  // version whose starts the guard counts.
  void pending_install() { ASSERT_TRUE(brevol_backup::state::begin_install(layout, "0.4.8", "0.4.9")); }
  std::string state_file() const { return read_file(brevol_backup::state::state_path(layout)); }

  brevol_testing::TempDir temp;
  std::filesystem::path data_home = temp / "data";
  brevol_backup::layout::Layout layout{data_home / config::identifier};
  std::filesystem::path database = layout.root() / "brevol-offline.db";
};

// The environment here gives the driver no data folder. The guard must then proceed with nothing
// counted, nothing restored and no note written.
TEST_F(GuardProcess, WithoutADataFolderItAnswersProceedAndTouchesNothing) {
  auto done = run({BREVOL_GUARD_DRIVER}, {"XDG_DATA_HOME", "HOME"});
  EXPECT_EQ(done.status, 0);
  EXPECT_NE(done.out.find("verdict proceed outcome=none restored=0 came-up=none unverified=0"), std::string::npos)
      << done.out;
  EXPECT_EQ(done.out.find("note "), std::string::npos) << done.out;
}

// With app.lock held as a first instance would hold it, the guard must report a second start. The
// state file must stay byte for byte the same, so no attempt is counted.
TEST_F(GuardProcess, ASecondStartWhileFlockHoldsTheInstanceLockCountsNothing) {
  pending_install();
  const std::string before = state_file();
  const auto lock = layout.recovery_dir() / "app.lock";
  // flock(1) runs the shell only once it has the lock, so "held" marks the lock as taken. cat then
  // keeps it until the Holder ends.
  Holder flock({"flock", lock.string(), "sh", "-c", "echo held; cat"}, "", "held");

  auto done = start();
  EXPECT_EQ(done.status, 0);
  EXPECT_NE(done.out.find("note WARN start-up guard: Brevol is already running; this second start counts nothing\n"
                          "verdict second-start"),
            std::string::npos)
      << done.out;
  EXPECT_EQ(state_file(), before);
}

// Starts one to three of the pending 0.4.9 proceed and record 0.4.9 as came-up. The fourth prints
// no verdict and runs the recovery program instead, with the start_failed reason and a detail
// counting three starts.
TEST_F(GuardProcess, TheFourthStartOfAPendingVersionHandsOverToTheRecoveryProgram) {
  pending_install();
  // Returns the path from which recorded_call later reads the argument list the recovery program
  // was run with.
  const auto fifo = install_recording_recovery(layout.recovery_dir());
  for (int start_number = 1; start_number <= 3; ++start_number) {
    auto done = start();
    EXPECT_NE(done.out.find("verdict proceed outcome=none restored=0 came-up=0.4.9 unverified=0"), std::string::npos)
        << "start " << start_number << ": " << done.out;
  }
  auto fourth = start();
  EXPECT_EQ(fourth.status, 0);
  EXPECT_EQ(fourth.out.find("verdict"), std::string::npos) << fourth.out;
  // The recorded list begins with the recovery folder, followed by the seven restore arguments.
  // The pid is the fourth start's own, read from its output.
  EXPECT_EQ(recorded_call(fifo),
            (std::vector<std::string>{layout.recovery_dir().string(), "restore", "--wait-pid",
                                      std::to_string(pid_of(fourth.out)), "--reason", "start_failed", "--detail",
                                      "0.4.9 started 3 times without opening"}));
}

// Each case wipes the data folder and arranges one cause. It then compares only what follows the
// first five recorded arguments: the reason, and the detail when one is given.
TEST_F(GuardProcess, HandOversCarryTheirReasonAndDetail) {
  struct Case {
    const char* name;
    std::function<void(GuardProcess&)> arrange;
    std::vector<std::string> reason_and_detail;
  };
  const std::vector<Case> cases = {
      {"a restore marker that cannot be read",
       [](GuardProcess& t) { std::filesystem::create_directories(t.layout.recovery_dir() / "restore-journal.json"); },
       {"install_failed", "--detail", "A restore stopped before it finished."}},
      {"migrations of the pending version that fail for good",
       [](GuardProcess& t) {
         // A pending install plus an applied_migrations table recording an unknown version makes
         // the pending version's migrations fail for good, not as a busy database.
         t.pending_install();
         t.sqlite(
             "CREATE TABLE applied_migrations (version INTEGER PRIMARY KEY, description TEXT, installed_on INTEGER, "
             "success BOOLEAN, checksum BLOB); INSERT INTO applied_migrations VALUES (999, 'future', 0, 1, x'00');");
       },
       {"migration_failed", "--detail",
        "migrate the till database: the database records migration 999, which this program does not have"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_home);
    const auto fifo = install_recording_recovery(layout.recovery_dir());
    c.arrange(*this);
    auto done = start();
    EXPECT_EQ(done.status, 0);
    auto call = recorded_call(fifo);
    // Protects the slice below, since fewer than five elements would put call.begin() + 5 past the
    // end.
    ASSERT_GE(call.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(call.begin() + 5, call.end()), c.reason_and_detail);
  }
}

// The recovery program is either absent or present but group-writable. Either way, the fourth
// start must note why the hand-over failed and still proceed. It must keep the pending install
// with four attempts counted, and the script must never have run.
TEST_F(GuardProcess, ARecoveryProgramThatCannotStartKeepsThePendingInstallAndShowsTheFailure) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> arrange;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::filesystem::path&) {}, "No such file or directory"},
      {"writable by the group",
       [](const std::filesystem::path& program) {
         // If the script ran, its touch would leave a file named started; the last check looks for
         // it in the recovery folder.
         std::ofstream(program) << "#!/bin/sh\ntouch started\n";
         // The mode is replaced by owner rwx plus group write, and the group write bit is what the
         // guard's message objects to.
         std::filesystem::permissions(program, std::filesystem::perms::owner_all | std::filesystem::perms::group_write);
       },
       "brevol-recovery is writable by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_home);
    pending_install();
    c.arrange(layout.recovery_dir() / "brevol-recovery");
    // The first three starts use up the counted attempts; only the fourth start's output is
    // checked.
    for (int i = 0; i < 3; ++i) start();
    auto done = start();
    EXPECT_NE(done.out.find("note ERROR start-up guard: wanted to restore (Failure { reason: StartFailed, detail: "
                            "Some(\"0.4.9 started 3 times without opening\") }) but could not start Brevol Recovery: "),
              std::string::npos)
        << done.out;
    EXPECT_NE(done.out.find(c.why), std::string::npos) << done.out;
    EXPECT_NE(done.out.find("verdict proceed outcome=start_failed restored=0 came-up=none"), std::string::npos)
        << done.out;
    // Kept, so that the next start, which may find the program, hands over.
    const auto pending = brevol_backup::state::read(layout).pending;
    ASSERT_TRUE(pending);
    // Four attempts are counted, so the failed hand-over does not take back the fourth start's
    // count.
    EXPECT_EQ(pending->attempts, 4u);
    EXPECT_FALSE(std::filesystem::exists(layout.recovery_dir() / "started"));
  }
}

// Holding an exclusive transaction keeps the guard from verifying migrations. It warns that the
// database is busy, quoting the SQLite error, and still proceeds into 0.4.9 marked unverified=1.
TEST_F(GuardProcess, ADatabaseHeldBusyByTheSqliteShellStartsThePendingVersionUnverified) {
  sqlite("CREATE TABLE held (x);");
  pending_install();
  Holder shell({BREVOL_SQLITE_SHELL, database.string()}, "BEGIN EXCLUSIVE;\nSELECT 'held';\n", "held");

  auto done = start();
  EXPECT_NE(done.out.find("note WARN start-up guard: the till database is busy (open the till database: "),
            std::string::npos)
      << done.out;
  EXPECT_NE(done.out.find("database is locked (code: 5)); starting without restoring\n"), std::string::npos)
      << done.out;
  EXPECT_NE(done.out.find("verdict proceed outcome=none restored=0 came-up=0.4.9 unverified=1"), std::string::npos)
      << done.out;
}

// With no pending install, a migration refusal only produces an ERROR note; the start proceeds and
// nothing is handed over.
TEST_F(GuardProcess, AMigrationFailureWithNothingPendingIsOnlyNoted) {
  sqlite(
      "CREATE TABLE applied_migrations (version INTEGER PRIMARY KEY, description TEXT, installed_on INTEGER, "
      "success BOOLEAN, checksum BLOB); INSERT INTO applied_migrations VALUES (999, 'future', 0, 1, x'00');");
  auto done = start();
  EXPECT_NE(done.out.find("note ERROR start-up guard: migrate the till database: the database records migration 999, "
                          "which this program does not have (no install pending, so nothing is restored)"),
            std::string::npos)
      << done.out;
  EXPECT_NE(done.out.find("verdict proceed outcome=none"), std::string::npos) << done.out;
}

// A restore marker plus a held restore.lock make the guard wait, bounded by
// BREVOL_RESTORE_WAIT_MS. In the first case the test ends the restore once the log shows the wait;
// in the second, the 300 ms bound runs out. Either way, no verdict is printed and the driver exits
// 0.
TEST_F(GuardProcess, AStartDuringARestoreWaitsForItAndStartsNoSecondRecovery) {
  const struct {
    const char* name;
    bool restore_ends;
    const char* wait_ms;
    const char* last_note;
  } cases[] = {
      {"the restore ends while the start waits", true, "600000",
       "WARN start-up guard: the restore has ended and starts Brevol itself; this start ends\n"},
      {"the restore outlasts the wait", false, "300",
       "ERROR start-up guard: the restore still runs after 0.3 s; this start ends\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_home);
    const auto fifo = install_recording_recovery(layout.recovery_dir());
    // A revert underway: its marker written, its lock held.
    const auto marker = layout.recovery_dir() / "restore-journal.json";
    // The marker records phase "started", and with restore.lock held by flock the guard treats the
    // restore as running.
    std::ofstream(marker) << R"({"version": "0.4.8", "phase": "started", "seq": 1, "at": "2026-12-01T10:00:00Z"})";
    // Held through unique_ptr so the restore's lock can be released in the middle of a case by
    // reset().
    auto restore = std::make_unique<Holder>(
        std::vector<std::string>{"flock", (layout.recovery_dir() / "restore.lock").string(), "sh", "-c", "echo held; cat"},
        "", "held");
    Spawned guard = spawn({BREVOL_GUARD_DRIVER},
                          {"XDG_DATA_HOME=" + data_home.string(), std::string("BREVOL_RESTORE_WAIT_MS=") + c.wait_ms});
    ::close(guard.in);
    const auto guard_log = layout.recovery_dir() / "guard.log";
    if (c.restore_ends) {
      // Waiting for this line in the guard log ensures the driver is already waiting before the
      // restore ends. Without it, the case could test a start that simply found no restore.
      ASSERT_TRUE(brevol_testing::wait_for_text(guard_log, "a restore is running; this start waits for it",
                                                std::chrono::seconds(120)))
          << "the start never waited";
      // The marker is removed before the lock is released, so when the guard sees the lock free
      // the marker is already gone.
      std::filesystem::remove(marker);
      restore.reset();
    }
    const std::string out = read_until_end(guard.out, std::chrono::seconds(120));
    ::close(guard.out);
    EXPECT_EQ(wait_for(guard.pid), 0);
    EXPECT_EQ(out.find("verdict"), std::string::npos) << out;
    const std::string log = read_file(guard_log);
    EXPECT_TRUE(log.ends_with(c.last_note)) << log;
    // A second recovery would have reported to the stand-in by now.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, static_cast<int>(brevol_testing::test_limit(std::chrono::seconds(3)).count())), 0)
        << "a second recovery was started";
    ::close(fd);
  }
}

// Something other than a regular file at the guard's lock or log is never
// waited on nor followed. Without its lock the start goes on, as it does for
// any lock that cannot be taken: the shop needs its till, and later launches
// still hand over to it. A guard log it cannot use is passed over with a
// line on standard error; the notes still reach the till's log.
TEST_F(GuardProcess, ALockOrLogThatIsNoRegularFileIsPassedOverWithoutWaiting) {
  // The target of the planted links; it is removed at the start of each case so the link cases can
  // tell whether it was created or changed.
  const auto elsewhere = temp / "elsewhere";
  const auto guard_log = layout.recovery_dir() / "guard.log";
  enum class Thing { fifo, link_to_a_missing_file, link_to_a_file };
  // Every case also plants a damaged state file, so this note must appear. It shows notes still
  // flow when the lock or the guard log cannot be used.
  const std::string damaged_note = "note WARN start-up guard: the update state was damaged and is kept as ";
  const struct {
    const char* shape;
    std::filesystem::path planted;
    Thing thing;
    std::vector<std::string> said;  // in this order, among the driver's output and standard error
  } cases[] = {
      {"a FIFO at the lock", layout.recovery_dir() / "app.lock", Thing::fifo,
       {"note ERROR start-up guard: could not take the single-instance lock: not a regular file\n", damaged_note,
        "verdict proceed"}},
      {"a link at the lock", layout.recovery_dir() / "app.lock", Thing::link_to_a_missing_file,
       {"note ERROR start-up guard: could not take the single-instance lock: not a regular file\n", damaged_note,
        "verdict proceed"}},
      {"a FIFO at the log", guard_log, Thing::fifo,
       {"start-up guard: " + guard_log.string() + " is not a regular file; its notes go to the log only\n",
        damaged_note, "verdict proceed"}},
      {"a link at the log", guard_log, Thing::link_to_a_file,
       {"start-up guard: " + guard_log.string() + " is not a regular file; its notes go to the log only\n",
        damaged_note, "verdict proceed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    std::filesystem::remove_all(data_home);
    std::filesystem::remove(elsewhere);
    std::filesystem::create_directories(layout.recovery_dir());
    // A note for the log to take.
    std::ofstream(brevol_backup::state::state_path(layout)) << "{";
    if (c.thing == Thing::fifo) ASSERT_EQ(::mkfifo(c.planted.c_str(), 0600), 0);
    if (c.thing == Thing::link_to_a_file) std::ofstream(elsewhere) << "kept";
    // Both link kinds plant a symlink to elsewhere; only link_to_a_file makes that target exist.
    if (c.thing != Thing::fifo) std::filesystem::create_symlink(elsewhere, c.planted);

    // Run through sh with 2>&1, so the driver's standard error, where the unusable guard log is
    // reported, lands in the captured output.
    Spawned guard = spawn({"sh", "-c", "exec \"$0\" 2>&1", BREVOL_GUARD_DRIVER}, {"XDG_DATA_HOME=" + data_home.string()});
    ::close(guard.in);
    const std::string out = read_until_end(guard.out, std::chrono::seconds(60));
    ::close(guard.out);
    EXPECT_EQ(wait_for(guard.pid, std::chrono::seconds(10)), 0);
    // Each expected text is searched for from where the previous one was found, so the texts must
    // appear in the listed order.
    std::size_t at = 0;
    for (const std::string& line : c.said) {
      at = out.find(line, at);
      if (at == std::string::npos) {
        ADD_FAILURE() << "not said: " << line << "\nin:\n" << out;
        break;
      }
    }
    // The planted object must still be exactly what it was: the guard neither removed nor replaced
    // the FIFO or the link.
    EXPECT_EQ(std::filesystem::symlink_status(c.planted).type(),
              c.thing == Thing::fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::symlink);
    // A link to a missing file must not have been followed to create it, and a link to a file must
    // not have had its contents changed.
    if (c.thing == Thing::link_to_a_missing_file) EXPECT_FALSE(std::filesystem::exists(elsewhere));
    if (c.thing == Thing::link_to_a_file) EXPECT_EQ(read_file(elsewhere), "kept");
    // When the planted object is at the lock, the guard log is still a regular file and must carry
    // the lock error.
    if (c.planted != guard_log)
      EXPECT_NE(read_file(guard_log).find(" ERROR start-up guard: could not take the single-instance lock: "
                                          "not a regular file\n"),
                std::string::npos);
  }
}

// BREVOL_KILL_AT makes the driver die at the given step. Before each step, the original state file
// is written back. After each kill, the state must still parse, with the pending install's
// attempts unchanged or one higher. The loop stops at the first step the driver survives to exit
// 0.
TEST_F(GuardProcess, AKillAtEveryWriteLeavesTheStateFileOldOrNew) {
  pending_install();
  const std::string first = state_file();
  const std::uint32_t attempts_before = brevol_backup::state::parse_state(first)->pending->attempts;
  long step = 1;
  for (; step < 400; ++step) {
    std::filesystem::remove_all(layout.recovery_dir());
    std::filesystem::create_directories(layout.recovery_dir());
    std::ofstream(brevol_backup::state::state_path(layout), std::ios::binary) << first;
    auto done = start({"BREVOL_KILL_AT=" + std::to_string(step)});
    auto record = brevol_backup::state::parse_state(state_file());
    ASSERT_TRUE(record) << "killed at step " << step << ":\n" << state_file();
    ASSERT_TRUE(record->pending);
    EXPECT_TRUE(record->pending->attempts == attempts_before || record->pending->attempts == attempts_before + 1)
        << "step " << step;
    if (done.status == 0) break;
    // Any exit other than 0 must be death by SIGKILL, reported as 128 plus the signal number.
    ASSERT_EQ(done.status, 128 + SIGKILL) << done.out;
  }
  EXPECT_LT(step, 400) << "the driver never finished";
  // Steps one to three all killed the driver, so the kill points do fall before the driver
  // finishes its writes.
  EXPECT_GT(step, 3);
}

}  // namespace
}  // namespace brevol::safe_update
