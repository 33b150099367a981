#include "runtime/async_mutex.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"
#include "runtime/timers.h"
#include "testing/test_limit.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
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
    return run_sync(runtime, std::move(operation), brevol_testing::test_limit(120s));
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

// Throws while the next waiter is queued behind it.
asio::awaitable<void> throw_while_holding(AsyncMutex& mutex, std::future<Guard>& next) {
  Guard guard = co_await mutex.lock();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  next = asio::co_spawn(strand, mutex.lock(), asio::use_future);
  co_await asio::post(strand, asio::use_awaitable);  // runs after the waiter has queued
  throw std::runtime_error("printer fell over");
}

TEST_F(AsyncMutexTest, HolderThatThrowsReleasesToTheNextWaiter) {
  std::future<Guard> next;
  auto failed = asio::co_spawn(runtime.executor(), throw_while_holding(mutex, next), asio::use_future);
  EXPECT_THROW(failed.get(), std::runtime_error);
  ASSERT_EQ(next.wait_for(brevol_testing::test_limit(120s)), std::future_status::ready);
  EXPECT_TRUE(next.get().owns_lock());
}

TEST_F(AsyncMutexTest, TimedOutWaiterLeavesTheQueue) {
  Guard holder = *mutex.try_lock();
  auto gave_up = run(with_timeout(mutex.lock(), 20ms));
  EXPECT_FALSE(gave_up.has_value());
  holder.unlock();
  EXPECT_TRUE(run(mutex.lock()).owns_lock());
  EXPECT_TRUE(mutex.try_lock());
}

// A waiter gives up (its timeout fires) just as the lock is released to it,
// in either order: it leaves with the lock or without it, and either way
// the lock is free afterwards rather than held by nobody.
TEST_F(AsyncMutexTest, WaiterGivingUpAsTheLockArrivesPassesItOn) {
  enum class First { release, give_up };
  for (First first : {First::release, First::give_up}) {
    SCOPED_TRACE(first == First::release ? "released first" : "gave up first");
    Guard holder = *mutex.try_lock();
    asio::cancellation_signal give_up;
    auto strand = asio::make_strand(runtime.executor());
    auto waiter = asio::co_spawn(strand, mutex.lock(), asio::bind_cancellation_slot(give_up.slot(), asio::use_future));
    // On the waiter's strand, so after it has queued and before it can run again.
    std::promise<void> both_done;
    asio::post(strand, [&] {
      if (first == First::release) holder.unlock();
      give_up.emit(asio::cancellation_type::terminal);
      holder.unlock();
      both_done.set_value();
    });
    both_done.get_future().wait();
    ASSERT_EQ(waiter.wait_for(brevol_testing::test_limit(120s)), std::future_status::ready);
    if (first == First::release) {
      EXPECT_TRUE(waiter.get().owns_lock());  // and lets go of it here
    } else {
      EXPECT_THROW(waiter.get(), asio::system_error);
    }
    auto free_again = mutex.try_lock();
    EXPECT_TRUE(free_again);
  }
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
