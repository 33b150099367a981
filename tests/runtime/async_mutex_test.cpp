#include "runtime/async_mutex.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"
#include "runtime/timers.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brevol::runtime {
namespace {

using namespace std::chrono_literals;
using Guard = AsyncMutex::Guard;

class AsyncMutexTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> operation) {
    return run_sync(runtime, std::move(operation), 10s);
  }

  Runtime runtime;
  AsyncMutex mutex;
};

asio::awaitable<void> record_turn(AsyncMutex& mutex, std::vector<int>& order, int id) {
  Guard guard = co_await mutex.lock();
  order.push_back(id);
}

asio::awaitable<void> three_waiters(Runtime& runtime, AsyncMutex& mutex, std::vector<int>& order) {
  Guard holder = co_await mutex.lock();
  // The waiters start one after another on a strand; the barrier post runs
  // after all three have queued.
  auto strand = asio::make_strand(runtime.executor());
  for (int id : {1, 2, 3}) asio::co_spawn(strand, record_turn(mutex, order, id), asio::detached);
  co_await asio::post(strand, asio::use_awaitable);
  holder.unlock();
  // Handed to waiter 1 already, though it has not run yet.
  EXPECT_FALSE(mutex.try_lock());
  Guard last = co_await mutex.lock();
}

TEST_F(AsyncMutexTest, ServesWaitersInArrivalOrderWithoutBarging) {
  std::vector<int> order;
  run(three_waiters(runtime, mutex, order));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

asio::awaitable<void> throw_while_holding(AsyncMutex& mutex, std::promise<void>& holding) {
  Guard guard = co_await mutex.lock();
  holding.set_value();
  co_await sleep_for(20ms);  // lets the next waiter queue
  throw std::runtime_error("printer fell over");
}

TEST_F(AsyncMutexTest, HolderThatThrowsReleasesToTheNextWaiter) {
  std::promise<void> holding;
  auto failed = asio::co_spawn(runtime.executor(), throw_while_holding(mutex, holding), asio::use_future);
  holding.get_future().wait();
  EXPECT_TRUE(run(mutex.lock()).owns_lock());
  EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST_F(AsyncMutexTest, TimedOutWaiterLeavesTheQueue) {
  Guard holder = *mutex.try_lock();
  auto gave_up = run(with_timeout(mutex.lock(), 20ms));
  EXPECT_FALSE(gave_up.has_value());
  holder.unlock();
  EXPECT_TRUE(run(mutex.lock()).owns_lock());
  EXPECT_TRUE(mutex.try_lock());
}

// The release and the waiter's deadline land together, so some rounds hand
// the lock to a waiter whose race the timer has already won.
TEST_F(AsyncMutexTest, WaiterGivingUpAsTheLockArrivesPassesItOn) {
  for (int round = 0; round < 200; ++round) {
    Guard holder = run(mutex.lock());
    auto waiter = asio::co_spawn(runtime.executor(), with_timeout(mutex.lock(), 1ms), asio::use_future);
    std::this_thread::sleep_for(std::chrono::microseconds(800 + round % 40 * 10));
    holder.unlock();
    waiter.get();  // a lock it won is dropped here
    ASSERT_TRUE(run(mutex.lock()).owns_lock()) << "round " << round;
  }
  EXPECT_TRUE(mutex.try_lock());
}

// The waiter's runtime stops with the lock's hand-over still queued, so the
// waiter is destroyed without ever running again.
TEST_F(AsyncMutexTest, LockHandedToADestroyedWaiterPassesOn) {
  Guard holder = *mutex.try_lock();
  std::promise<void> parked;
  std::promise<void> handed_over;
  {
    Runtime doomed({.worker_threads = 1});
    asio::co_spawn(doomed.executor(), mutex.lock(), asio::detached);
    // Runs after the waiter has queued, and keeps the only worker busy.
    asio::post(doomed.executor(), [&, go_on = handed_over.get_future()] {
      parked.set_value();
      go_on.wait();
      doomed.executor().context().stop();
    });
    parked.get_future().wait();
    holder.unlock();
    handed_over.set_value();
  }
  EXPECT_TRUE(run(mutex.lock()).owns_lock());
}

TEST_F(AsyncMutexTest, MovedFromGuardNoLongerUnlocks) {
  Guard first = *mutex.try_lock();
  Guard second = std::move(first);
  EXPECT_FALSE(first.owns_lock());
  first.unlock();
  EXPECT_FALSE(mutex.try_lock()) << "the moved-from guard released the lock";

  AsyncMutex other;
  Guard target = *other.try_lock();
  target = std::move(second);  // lets go of `other`, takes over `mutex`
  EXPECT_TRUE(other.try_lock());
  EXPECT_FALSE(mutex.try_lock());

  target.unlock();
  Guard again = *mutex.try_lock();
  target.unlock();
  EXPECT_FALSE(mutex.try_lock()) << "a second unlock released the next holder's lock";
}

}  // namespace
}  // namespace brevol::runtime
