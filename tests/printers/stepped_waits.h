// The status monitor's waits, stepped by a test instead of a clock: each wait
// notes how long the loop asked to wait and lasts until the test calls
// step() (a step given early is kept for the next wait), or until the loop
// is told to stop, which the test sees as a cancelled wait.
//
// The waits share their state with the loop, so a loop that outlives the
// test's object finds it still there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "printers/status_monitor.h"
#include "runtime/runtime.h"
#include "testing/test_limit.h"

namespace brevol::testing {

class SteppedWaits {
 public:
  explicit SteppedWaits(runtime::Runtime& runtime) : shared_(std::make_shared<Shared>(runtime.executor())) {}

  printers::PollWait wait() const {
    return [shared = shared_](std::chrono::milliseconds asked) { return wait_once(shared, asked); };
  }

  void step() { shared_->steps.try_send(asio::error_code{}, true); }

  std::vector<std::chrono::milliseconds> asked() const {
    std::lock_guard hold(shared_->mutex);
    return shared_->asked;
  }

  // Bounded waits for the loop to ask for a wait, or to drop one.
  bool wait_for_asked(std::size_t count) const {
    return wait_until([&] { return shared_->asked.size() >= count; });
  }
  bool wait_for_cancelled(std::size_t count) const {
    return wait_until([&] { return shared_->cancelled >= count; });
  }

 private:
  struct Shared {
    explicit Shared(runtime::Runtime::Executor executor) : steps(executor, 16) {}
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> steps;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::milliseconds> asked;
    std::size_t cancelled = 0;

    template <class F>
    void note(F change) {
      std::lock_guard hold(mutex);
      change();
      changed.notify_all();
    }
  };

  static asio::awaitable<void> wait_once(std::shared_ptr<Shared> shared, std::chrono::milliseconds asked) {
    shared->note([&] { shared->asked.push_back(asked); });
    try {
      co_await shared->steps.async_receive(asio::use_awaitable);
    } catch (const std::system_error&) {
      shared->note([&] { ++shared->cancelled; });
      throw;
    }
  }

  template <class P>
  bool wait_until(P done) const {
    std::unique_lock hold(shared_->mutex);
    return shared_->changed.wait_for(hold, brevol_testing::test_limit(std::chrono::seconds(120)), done);
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace brevol::testing
