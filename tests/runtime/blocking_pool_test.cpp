/*
 * Tests the pool that runs blocking jobs on its own threads: how many threads it has started as
 * jobs overlap, the order queued jobs run in, and what stop does to the running job and to jobs
 * posted after it. Jobs built around HeldJobs block on one shared future until the test releases
 * them, so a known number of jobs occupy threads at once while the test reads started_threads.
 */
#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <vector>

namespace brevol::runtime {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their thread until released.
struct HeldJobs {
  // The latch starts at the number of jobs expected to be running together; the test waits on it
  // to know that many jobs hold a thread at the same moment.
  explicit HeldJobs(std::ptrdiff_t count) : started(count) {}
  std::latch started;
  std::promise<void> release;
  // Declared after release so its initializer sees a constructed promise; sharing the future lets
  // every held job wait on it, and one set_value frees them all.
  std::shared_future<void> released = release.get_future().share();
};

TEST(BlockingPool, StartsOneThreadWhichTakesTheFirstJob) {
  BlockingPool pool(4);
  // A thread exists before any job is posted.
  EXPECT_EQ(pool.started_threads(), 1u);
  std::promise<void> done;
  pool.post([&done] { done.set_value(); });
  done.get_future().wait();
  // A single job that never overlaps another starts no second thread.
  EXPECT_EQ(pool.started_threads(), 1u);
}

TEST(BlockingPool, GrowsWhileJobsOverlapButNotPastItsLimit) {
  BlockingPool pool(3);
  HeldJobs held(3);
  std::latch finished(5);
  for (int i = 0; i < 5; ++i)
    pool.post([&held, &finished] {
      held.started.count_down();
      held.released.wait();
      finished.count_down();
    });
  held.started.wait();
  // Three jobs are blocked at once, so the pool has grown to its limit of 3; the other two jobs
  // wait in the queue rather than starting a fourth or fifth thread.
  EXPECT_EQ(pool.started_threads(), 3u);
  held.release.set_value();
  finished.wait();
  EXPECT_EQ(pool.started_threads(), 3u);
}

TEST(BlockingPool, QueuedJobsRunInArrivalOrder) {
  BlockingPool pool(1);
  HeldJobs held(1);
  // This job holds the pool's only thread, so the three posted below can only queue behind it.
  pool.post([&held] {
    held.started.count_down();
    held.released.wait();
  });
  held.started.wait();
  std::vector<int> order;  // written by the pool's one thread only
  std::promise<void> last;
  for (int i = 0; i < 3; ++i)
    pool.post([&order, &last, i] {
      order.push_back(i);
      if (i == 2) last.set_value();
    });
  held.release.set_value();
  last.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(BlockingPool, StopWaitsForTheRunningJobAndDropsLaterOnesUnrun) {
  BlockingPool pool(1);
  HeldJobs held(1);
  std::atomic<bool> finished = false;
  pool.post([&] {
    held.started.count_down();
    held.released.wait();
    finished = true;
  });
  held.started.wait();
  // stop runs on another thread because it blocks until the held job finishes, and the job is only
  // released on the next line.
  auto stopped = std::async(std::launch::async, [&pool] { pool.stop(); });
  held.release.set_value();
  stopped.get();
  EXPECT_TRUE(finished);

  // The job captures the only owner of witness; if the pool discards the job without running it,
  // the capture is destroyed and the weak_ptr expires.
  auto witness = std::make_shared<int>(0);
  std::weak_ptr<int> dropped = witness;
  bool ran = false;
  pool.post([&ran, witness = std::move(witness)] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(dropped.expired());
}

}  // namespace
}  // namespace brevol::runtime
