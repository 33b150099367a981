// The asynchronous runtime: worker threads that run tasks, a separate pool for
// blocking work, and the executor that timers and locks resume on. Both start
// small and grow on demand up to their limits: a worker is added while more
// spawned tasks are unfinished than there are workers, a blocking thread
// while every one is busy.
//
//   Runtime rt;                               // up to max(4, cores) workers
//   rt.spawn(handle_command(...));            // one task per command
//   auto v = co_await rt.run_blocking(fn);    // fn runs on the blocking pool
//
// A task passed to spawn must own everything it uses: a lambda coroutine's
// captures die with the lambda, so pass state as coroutine parameters.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/async_result.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/blocking_pool.h"

namespace brevol::runtime {

// max(4, number of cores)
std::size_t default_thread_count();

// The workers started at once: a task that waits on another task's handler
// (a lock, a channel) still has a thread to run it.
inline constexpr std::size_t initial_worker_threads = 2;

struct RuntimeOptions {
  // The most threads of each kind; fewer run while there is less to do.
  std::size_t worker_threads = default_thread_count();
  std::size_t blocking_threads = default_thread_count();
  // Told what ended a task or handler by an exception. Must not throw.
  // Unset: one line on standard error.
  std::function<void(std::string_view what)> on_task_failure = {};
};

class Runtime {
 public:
  using Executor = asio::io_context::executor_type;

  explicit Runtime(RuntimeOptions options = {});
  // Stops at once: pending tasks are destroyed, not finished. Waits for a
  // blocking function that is already running.
  ~Runtime();
  // What the destructor does but the destruction, for an owner whose tasks
  // reach the runtime through it: a handler still running meanwhile may
  // spawn, which does nothing once stopped. May be called more than once.
  void stop();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() noexcept { return io_.get_executor(); }

  // Runs the task on its own; an exception that ends it is reported, never
  // passed on.
  void spawn(asio::awaitable<void> task);

  std::size_t started_workers() const;
  std::size_t started_blocking_threads() const { return blocking_.started_threads(); }

  // Runs fn on the blocking pool and resumes the caller on its own executor
  // with fn's result, or with fn's exception rethrown. fn cannot be
  // interrupted: a caller that is cancelled still waits for it to return.
  template <class Fn, class R = std::invoke_result_t<Fn&>>
  asio::awaitable<R> run_blocking(Fn fn);

 private:
  void work();
  void add_worker_if_short(std::size_t unfinished_tasks);
  void report(std::exception_ptr failure) noexcept;

  asio::io_context io_;
  asio::executor_work_guard<Executor> keep_running_;
  BlockingPool blocking_;
  std::function<void(std::string_view)> on_task_failure_;
  const std::size_t max_workers_;
  std::atomic<std::size_t> unfinished_tasks_ = 0;
  mutable std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
};

template <class Fn, class R>
asio::awaitable<R> Runtime::run_blocking(Fn fn) {
  // fn lives in this frame, which stays suspended until the answer is
  // handed back (or, when the runtime stops first, is destroyed with it).
  using Answer = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  auto initiate = [this, &fn](auto handler) {
    // The caller's executor (its strand, if it has one) stays busy until the
    // answer is posted to it.
    auto home = asio::make_work_guard(asio::get_associated_executor(handler, io_.get_executor()));
    blocking_.post([&fn, handler = std::move(handler), home = std::move(home)]() mutable {
      std::exception_ptr failure;
      Answer answer;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          answer.emplace(fn());
        }
      } catch (...) {
        failure = std::current_exception();
      }
      auto executor = home.get_executor();
      asio::post(executor, [handler = std::move(handler), failure, answer = std::move(answer)]() mutable {
        std::move(handler)(failure, std::move(answer));
      });
      home.reset();
    });
  };
  // use_awaitable rethrows a non-null exception_ptr in the caller.
  Answer answer = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Answer)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*answer);
}

}  // namespace brevol::runtime
