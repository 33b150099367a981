/*
 * Drives abandon_pending, which judges a pending install from the running version 0.4.9 that is
 * recorded in the update state. Each case starts from an install folder and a stored pending
 * install to 0.5.0 begun at `started`. The verdict is TooEarly until the wait has passed. After
 * that it is NoBackupToCompare without a backup, Cancelled when the folder still matches the
 * backup, and StoppedHalfWay when it does not. Waiting leaves the state file unchanged, byte for
 * byte.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <future>
#include <string>

#include "state.h"
#include "temp_tree.h"
#include "testing/test_limit.h"
#include "writer.h"

namespace brevol_backup::state {
namespace {

using namespace std::chrono;
using testing_tree::read_file;
using testing_tree::TempTree;
using testing_tree::write_file;

// The instant the stored install began; every time in the cases is an offset from it.
const Instant started = sys_days{2025y / March / 1} + 10h + 20min + 30s;

class AbandonPendingTest : public testing::Test {
 protected:
  // Patience drops to five seconds for each case and goes back to ten in TearDown.
  void SetUp() override {
    set_patience(seconds(5));
    write_file(app() / "bin/brevol", "the program", 0755);
    write_file(app() / "lib/libbrevol.so", "the library");
    store_pending("0.5.0", started);
  }
  void TearDown() override { set_patience(seconds(10)); }

  std::filesystem::path app() const { return tree / "app"; }
  // Overwrites the state file with a record at seq 4 whose pending install goes from 0.4.9 to
  // `target`.
  void store_pending(std::string target, Instant at) const {
    UpdateState s;
    s.schema = 1;
    s.seq = 4;
    s.pending = Pending{"0.4.9", std::move(target), 1, at, 4};
    write_file(state_path(layout), state_text(s));
  }
  // Backs up the install folder as version 0.4.9, which gives the verdict something to compare the
  // folder with.
  void back_up_the_program() const {
    const writer::BackupWriter writer{layout, "0.4.9", manifest::Reason::AppUpdate};
    const auto written = writer.write({.install_dir = app()});
    ASSERT_TRUE(written) << written.error().display();
  }
  // A failed call is recorded here, and a default verdict is returned so the case still reaches
  // its own check.
  PendingVerdict verdict(Instant now, std::optional<Instant> boot = std::nullopt) const {
    auto result = abandon_pending(layout, "0.4.9", now, boot);
    EXPECT_TRUE(result) << result.error().display();
    return result.value_or(PendingVerdict{});
  }
  template <class V>
  static bool is(const PendingVerdict& verdict) {
    return std::holds_alternative<V>(verdict.value);
  }

  TempTree tree;
  layout::Layout layout{tree / "data"};
};

// No state file gives Nothing, and so does a pending install whose target is the running version.
TEST_F(AbandonPendingTest, NothingPendingOrAnInstallOfTheRunningVersionIsNothing) {
  std::filesystem::remove(state_path(layout));
  EXPECT_TRUE(is<PendingVerdict::Nothing>(verdict(started + hours(1))));
  store_pending("0.4.9", started);
  EXPECT_TRUE(is<PendingVerdict::Nothing>(verdict(started + hours(1))));
}

struct TimingCase {
  const char* name;
  nanoseconds now_after_start;
  std::optional<nanoseconds> boot_after_start;
  bool decides;
};

class AbandonTimingTest : public AbandonPendingTest, public testing::WithParamInterface<TimingCase> {};

TEST_P(AbandonTimingTest, WaitsSixHundredSecondsOrARestartOfTheMachine) {
  const auto& c = GetParam();
  std::optional<Instant> boot;
  if (c.boot_after_start) boot = started + *c.boot_after_start;
  const auto before = read_file(state_path(layout));
  const auto answer = verdict(started + c.now_after_start, boot);
  // Without backups, going on to the comparison ends at NoBackupToCompare.
  if (c.decides) {
    EXPECT_TRUE(is<PendingVerdict::NoBackupToCompare>(answer));
  } else {
    EXPECT_TRUE(is<PendingVerdict::TooEarly>(answer));
  }
  // Neither TooEarly nor NoBackupToCompare writes the state file.
  EXPECT_EQ(read_file(state_path(layout)), before);
}

// The cases give the rule: decide once now minus started exceeds 600 seconds, or once the boot
// came strictly after started. A clock set back two hours still decides when the machine started
// five seconds after the install.
INSTANTIATE_TEST_SUITE_P(Cases, AbandonTimingTest,
                         testing::Values(TimingCase{"ExactlySixHundredSeconds", seconds(600), std::nullopt, false},
                                         TimingCase{"OneNanosecondLater", seconds(600) + 1ns, std::nullopt, true},
                                         TimingCase{"MachineStartedSince", seconds(1), seconds(0) + 1ns, true},
                                         TimingCase{"MachineStartedBefore", seconds(1), -seconds(3600), false},
                                         TimingCase{"MachineStartedAtTheSameInstant", seconds(1), seconds(0), false},
                                         TimingCase{"ClockSetBack", -hours(2), std::nullopt, false},
                                         TimingCase{"ClockSetBackThenRestarted", -hours(2), -hours(3), false},
                                         TimingCase{"ClockSetBackAfterARestart", -hours(2), seconds(5), true},
                                         TimingCase{"CenturiesLater", hours(24 * 365 * 200), std::nullopt, true}),
                         [](const auto& info) { return std::string{info.param.name}; });

// These starts are 550 years apart, yet the order still counts: from 1700 to 2250 decides, while a
// start in 2262 seen from 1700 is TooEarly, as with a clock set back.
TEST_F(AbandonPendingTest, InstantsFurtherApartThanTheClockCanSubtractStillCompare) {
  store_pending("0.5.0", sys_days{1700y / January / 1});
  EXPECT_TRUE(is<PendingVerdict::NoBackupToCompare>(verdict(sys_days{2250y / January / 1})));
  store_pending("0.5.0", sys_days{2262y / January / 1});
  EXPECT_TRUE(is<PendingVerdict::TooEarly>(verdict(sys_days{1700y / January / 1})));
}

// The untouched folder matches its backup, so the record is cleared and seq goes from 4 to 5.
TEST_F(AbandonPendingTest, AnInstallThatNeverReplacedTheProgramIsCancelled) {
  back_up_the_program();
  const auto answer = verdict(started + seconds(601));
  ASSERT_TRUE(is<PendingVerdict::Cancelled>(answer));
  EXPECT_EQ(std::get<PendingVerdict::Cancelled>(answer.value).pending.target, "0.5.0");
  const auto after = read(layout);
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.seq, 5u);
}

// A library that differs from its backup leaves the record as it was, for the recovery program.
TEST_F(AbandonPendingTest, AnInstallThatStoppedHalfWayIsLeftForTheRecoveryProgram) {
  back_up_the_program();
  write_file(app() / "lib/libbrevol.so", "half a new library");
  const auto before = read_file(state_path(layout));
  const auto answer = verdict(started + seconds(601));
  ASSERT_TRUE(is<PendingVerdict::StoppedHalfWay>(answer));
  EXPECT_EQ(std::get<PendingVerdict::StoppedHalfWay>(answer.value).pending.started_at, started);
  EXPECT_EQ(read_file(state_path(layout)), before);
}

// Resolves once another descriptor opens `path`.
class OpenWatch {
 public:
  // inotify reports each IN_OPEN of the path by any process, this one included. wait polls for the
  // first event no longer than test_limit of 120 seconds, and answers false on a timeout.
  explicit OpenWatch(const std::filesystem::path& path) : fd_(inotify_init1(IN_CLOEXEC)) {
    inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(fd_); }
  bool wait() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(brevol_testing::test_limit(std::chrono::seconds(120)).count())) == 1;
  }

 private:
  int fd_;
};

TEST_F(AbandonPendingTest, APendingInstallReplacedMeanwhileIsLeftAlone) {
  back_up_the_program();
  auto held = StateLock::acquire(layout.recovery_dir(), steady_clock::now());
  ASSERT_TRUE(held);
  // The watch is made after the lock is taken, so only a later open of the lock file (the waiting
  // verdict's) wakes it.
  const OpenWatch lock_opened{layout.recovery_dir() / "state.lock"};

  auto answer = std::async(std::launch::async, [&] { return verdict(started + seconds(601)); });
  // Its snapshot is taken and it is waiting for the lock: another program now
  // records a new pending install under the lock.
  ASSERT_TRUE(lock_opened.wait());
  // This record is written while the lock is still held, after the verdict has taken its snapshot.
  store_pending("0.5.1", started + seconds(900));
  // Replacing the value destroys the held StateLock, which lets the waiting verdict go on.
  held = std::unexpected(error::Error::Message{"released"});

  // Under the lock the verdict finds a record other than its snapshot, so it answers Nothing and
  // keeps the new install.
  EXPECT_TRUE(is<PendingVerdict::Nothing>(answer.get()));
  const auto after = read(layout);
  ASSERT_TRUE(after.pending);
  EXPECT_EQ(after.pending->target, "0.5.1");
}

}  // namespace
}  // namespace brevol_backup::state
