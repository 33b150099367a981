/*
 * Tests the Runtime's workers and its blocking pool: run_blocking runs a function off the workers
 * and resumes the caller on a worker with its result or exception, with_timeout answers an empty
 * optional when the limit passes first, failures in tasks and posted handlers go to
 * on_task_failure without stopping the worker, destruction ends pending work, the worker count
 * grows with outstanding tasks up to its limit, and run_sync aborts when its watchdog fires. Every
 * coroutine is driven through run_sync under the one shared watchdog.
 */
#include "runtime/run_sync.h"
#include "runtime/runtime.h"
#include "runtime/timers.h"
#include "testing/test_limit.h"

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace brevol::runtime {
namespace {

using namespace std::chrono_literals;

const auto watchdog = brevol_testing::test_limit(120s);

struct Placement {
  // Starts true so the test passes only if the function really ran and found itself off the worker
  // threads.
  bool fn_on_worker = true;
  bool resumed_on_worker = false;
};

asio::awaitable<int> answer_from_pool(Runtime& runtime, Placement& placement) {
  int answer = co_await runtime.run_blocking([&] {
    placement.fn_on_worker = runtime.executor().running_in_this_thread();
    return 42;
  });
  // Read after the co_await, so it records the thread the coroutine resumed on.
  placement.resumed_on_worker = runtime.executor().running_in_this_thread();
  co_return answer;
}

asio::awaitable<int> failure_from_pool(Runtime& runtime) {
  // The explicit int return type gives run_blocking a result type although the function only
  // throws.
  co_return co_await runtime.run_blocking([]() -> int { throw std::runtime_error("keychain locked"); });
}

TEST(RunBlocking, RunsOffTheWorkersAndResumesOnThem) {
  Runtime runtime;
  Placement placement;
  EXPECT_EQ(run_sync(runtime, answer_from_pool(runtime, placement), watchdog), 42);
  EXPECT_FALSE(placement.fn_on_worker);
  EXPECT_TRUE(placement.resumed_on_worker);
}

TEST(RunBlocking, PassesTheFunctionsExceptionToTheCaller) {
  Runtime runtime;
  try {
    run_sync(runtime, failure_from_pool(runtime), watchdog);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "keychain locked");
  }
}

asio::awaitable<int> answer_after(std::chrono::steady_clock::duration delay) {
  co_await sleep_for(delay);
  co_return 42;
}

asio::awaitable<int> fail_at_once() {
  // The co_return makes this a coroutine, so the throw happens in its body when it is awaited
  // inside with_timeout.
  throw std::runtime_error("no paper");
  co_return 0;
}

// Each losing side runs for an hour unless it is cancelled: the watchdog
// catches a race that waits for its loser.
struct TimeoutCase {
  const char* name;
  std::chrono::steady_clock::duration operation;
  std::chrono::steady_clock::duration limit;
  // Empty means the timer is expected to win.
  std::optional<int> expected;
};

class WithTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(WithTimeout, AnswersWhicheverEndsFirst) {
  Runtime runtime;
  // With a 1ms operation and a 1h limit the answer is 42; with a 1h operation and a 10ms limit it
  // is empty.
  auto result = run_sync(runtime, with_timeout(answer_after(GetParam().operation), GetParam().limit), watchdog);
  if (GetParam().expected) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, *GetParam().expected);
  } else {
    EXPECT_FALSE(result.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Race, WithTimeout,
                         ::testing::Values(TimeoutCase{"OperationWins", 1ms, 1h, 42},
                                           TimeoutCase{"TimerWins", 1h, 10ms, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WithTimeoutFailure, IsRethrownAtOnceNotReadAsTimeout) {
  Runtime runtime;
  // A failure read as a timeout would yield an empty optional instead of throwing; a failure that
  // waited for the 1h timer would trip the watchdog.
  EXPECT_THROW(run_sync(runtime, with_timeout(fail_at_once(), 1h), watchdog), std::runtime_error);
}

asio::awaitable<void> fail_task() {
  throw std::runtime_error("drawer jammed");
  co_return;
}

asio::awaitable<int> still_serving() { co_return 7; }

TEST(Runtime, ReportsFailuresAndKeepsServing) {
  std::promise<std::string> task_failure;
  std::promise<std::string> handler_failure;
  int reports = 0;
  // One worker: had a failure killed it, nothing below would run.
  Runtime runtime({.worker_threads = 1, .on_task_failure = [&](std::string_view what) {
                     (reports++ == 0 ? task_failure : handler_failure).set_value(std::string(what));
                   }});
  // The first report goes to task_failure, because reports++ == 0 holds only once.
  runtime.spawn(fail_task());
  EXPECT_EQ(task_failure.get_future().get(), "drawer jammed");
  // A plain posted handler, not a coroutine, throwing on the same single worker gives the second
  // report.
  asio::post(runtime.executor(), [] { throw std::logic_error("bad handler"); });
  EXPECT_EQ(handler_failure.get_future().get(), "bad handler");
  EXPECT_EQ(run_sync(runtime, still_serving(), watchdog), 7);
}

asio::awaitable<void> blocking_then_sleep(Runtime& runtime) {
  co_await runtime.run_blocking([] { std::this_thread::sleep_for(10ms); });
  co_await sleep_for(1h);
}

// Finishing at all is the check; the sanitizer checks that nothing leaks.
TEST(Runtime, DestructionEndsPendingWork) {
  Runtime runtime;
  runtime.spawn(sleep_for(1h));
  // Passes through the blocking pool first, so destruction meets pending work both on a timer and
  // behind a finished blocking call.
  runtime.spawn(blocking_then_sleep(runtime));
}

asio::awaitable<void> wait_for(std::shared_future<void> gate, Runtime& runtime) {
  // Named first: g++ 12 destroys a temporary argument of a co_await
  // expression twice.
  auto wait = [gate] { gate.wait(); };
  co_await runtime.run_blocking(std::move(wait));
}

TEST(Runtime, StartsTwoWorkersAndAddsOneWhileTasksOutnumberThemUpToItsLimit) {
  for (const std::size_t limit : {std::size_t{1}, std::size_t{3}}) {
    Runtime runtime({.worker_threads = limit, .blocking_threads = 8});
    // Two workers at start, or fewer when the limit is 1.
    EXPECT_EQ(runtime.started_workers(), std::min<std::size_t>(2, limit));
    std::promise<void> open;
    const std::shared_future<void> gate = open.get_future().share();
    // Each task parks in run_blocking on the gate, so five tasks stay outstanding and outnumber
    // the workers.
    for (int i = 0; i < 5; ++i) runtime.spawn(wait_for(gate, runtime));
    EXPECT_EQ(runtime.started_workers(), limit);
    // Opening the gate lets all five blocking calls return before the runtime is destroyed at the
    // end of the iteration.
    open.set_value();
  }
}

asio::awaitable<std::unique_ptr<int>> move_only_from_pool(Runtime& runtime) {
  co_return co_await runtime.run_blocking([] { return std::make_unique<int>(5); });
}

TEST(RunBlocking, HandsBackAResultThatCanOnlyBeMoved) {
  Runtime runtime({.blocking_threads = 4});
  EXPECT_EQ(*run_sync(runtime, move_only_from_pool(runtime), watchdog), 5);
  // One blocking call started one blocking thread, though four were allowed.
  EXPECT_EQ(runtime.started_blocking_threads(), 1u);
}

TEST(RunSyncDeathTest, AbortsWhenTheWatchdogFires) {
  // The threadsafe style runs the death statement in a freshly executed child instead of forking
  // the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A 10ms watchdog against a one-hour sleep: run_sync must abort with a message containing "still
  // running".
  EXPECT_DEATH(
      {
        Runtime runtime;
        run_sync(runtime, sleep_for(1h), 10ms);
      },
      "still running");
}

}  // namespace
}  // namespace brevol::runtime
