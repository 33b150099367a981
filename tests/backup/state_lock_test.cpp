/*
 * Tests the lock that serializes access to the update state. It covers the process-wide patience
 * (PATIENCE_MS) and the deadline derived from it, a lock held by another process through flock(1),
 * exclusion between two threads of one process, and the error when the lock's folder is missing.
 * Patience is global state, so every test that changes it sets it back to ten seconds afterwards.
 */
#include "state_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "state.h"
#include "temp_tree.h"
#include "testing/waits.h"

namespace brevol_backup::state {
namespace {

using namespace std::chrono;
using testing_tree::read_file;
using testing_tree::TempTree;
using testing_tree::write_file;

// One case: the duration handed to set_patience and the whole milliseconds it must leave in
// PATIENCE_MS.
struct PatienceCase {
  nanoseconds given;
  std::uint64_t millis;
};

class SetPatienceTest : public testing::TestWithParam<PatienceCase> {
 protected:
  void TearDown() override { set_patience(seconds(10)); }
};

TEST_P(SetPatienceTest, KeepsWholeMillisecondsOnly) {
  set_patience(GetParam().given);
  EXPECT_EQ(PATIENCE_MS.load(), GetParam().millis);
}

// Sub-millisecond parts are dropped, not rounded: 1500ms + 999999ns keeps 1500, 999999ns keeps 0,
// and a negative patience is stored as 0.
INSTANTIATE_TEST_SUITE_P(Cases, SetPatienceTest,
                         testing::Values(PatienceCase{seconds(2), 2000}, PatienceCase{1500ms + 999999ns, 1500},
                                         PatienceCase{999999ns, 0}, PatienceCase{-5ms, 0}));

TEST(DeadlineTest, APatienceBeyondTheClockWaitsAsLongAsTheClockCounts) {
  PATIENCE_MS = std::numeric_limits<std::uint64_t>::max();
  // Adding this patience to now would overflow, so deadline is expected to saturate at the clock's
  // largest time point.
  EXPECT_EQ(deadline(), steady_clock::time_point::max());
  // Reset here instead of in a TearDown; the EXPECT above does not abort, so this line runs even
  // on failure.
  set_patience(seconds(10));
}

// `flock(1)` holding "state.lock" from another process, until killed.
class OtherProgramHoldsTheLock : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(layout.recovery_dir());
    const auto ready = tree / "ready";
    // flock runs sh with the lock held, and sh touches "ready" before exec'ing sleep, so the
    // file's existence shows the lock is taken.
    holder = testing_tree::spawn({"flock", "--exclusive", (layout.recovery_dir() / "state.lock").string(), "sh", "-c",
                                  "touch '" + ready.string() + "'; exec sleep infinity"});
    ASSERT_GT(holder, 0);
    // Polls every 5ms for up to 120s, so no test body runs before the holder has the lock.
    ASSERT_TRUE(brevol_testing::wait_until([&] { return std::filesystem::exists(ready); }, seconds(120), 5ms))
        << "flock did not take the lock";
  }
  void TearDown() override {
    release();
    set_patience(seconds(10));
  }
  void release() {
    // Nothing was spawned or it was already released.
    if (holder <= 0) return;
    ::kill(-holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    // Marks the holder gone, so the TearDown call after an explicit release does nothing.
    holder = -1;
  }

  TempTree tree;
  layout::Layout layout{tree / "data"};
  pid_t holder = -1;
};

TEST_F(OtherProgramHoldsTheLock, AnOperationWaitsThePatienceThenFailsLeavingTheFileAlone) {
  write_file(state_path(layout), "{\"seq\": 4}");
  // Two seconds is short enough to wait out and far from the 10s default, so the bounds below can
  // tell which one applied.
  set_patience(seconds(2));
  const auto started = steady_clock::now();
  const auto result = count_start(layout, "0.4.9");
  const auto waited = steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "waiting for the update state: another program kept it locked");
  EXPECT_GE(waited, seconds(2));
  EXPECT_LT(waited, seconds(10)) << "the patience, not the default, bounds the wait";
  EXPECT_EQ(read_file(state_path(layout)), "{\"seq\": 4}");

  const auto* io = std::get_if<error::Error::Io>(&result.error().variant());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->code, std::errc::timed_out);
}

TEST_F(OtherProgramHoldsTheLock, TheLockComesFreeWhenItsHolderDies) {
  // Zero patience makes the attempt fail at once while the lock is still held.
  set_patience(milliseconds(0));
  ASSERT_FALSE(count_start(layout, "0.4.9"));
  release();
  set_patience(seconds(2));
  const auto result = count_start(layout, "0.4.9");
  EXPECT_TRUE(result) << result.error().display();
}

TEST(StateLockTest, TwoThreadsOfOneProcessExcludeEachOther) {
  TempTree tree;
  const layout::Layout layout{tree.root()};
  set_patience(seconds(10));
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  constexpr int rounds = 15;
  const auto work = [&] {
    for (int i = 0; i < rounds; ++i) {
      const auto written = update(layout, [&](UpdateState&) {
        // exchange returns true only while the other thread's change is still running, which would
        // mean the lock let both in.
        if (inside.exchange(true)) ++overlaps;
        std::this_thread::sleep_for(1ms);
        inside = false;
      });
      ASSERT_TRUE(written) << written.error().display();
    }
  };
  std::thread other{work};
  work();
  other.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Each of the 2 × 15 updates raises seq by one from 0, so 30 means every write landed.
  EXPECT_EQ(read(layout).seq, 2u * rounds) << "no write was lost";
}

TEST(StateLockTest, AFolderThatCannotBeOpenedFailsWithItsContext) {
  TempTree tree;
  const auto result = StateLock::acquire(tree / "missing", steady_clock::now());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "opening the update state lock: No such file or directory");
}

}  // namespace
}  // namespace brevol_backup::state
