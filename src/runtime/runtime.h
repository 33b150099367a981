// The asynchronous runtime: worker threads that run tasks, a separate pool for
// blocking work, and the executor that timers and locks resume on.
//
//   Runtime rt;                               // max(4, cores) workers
//   rt.spawn(handle_command(...));            // one task per command
//   auto v = co_await rt.run_blocking(fn);    // fn runs on the blocking pool
//
// A task passed to spawn must own everything it uses: a lambda coroutine's
// captures die with the lambda, so pass state as coroutine parameters.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace brevol::runtime {

// max(4, number of cores)
std::size_t default_thread_count();

struct RuntimeOptions {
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
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() noexcept { return io_.get_executor(); }

  // Runs the task on its own; an exception that ends it is reported, never
  // passed on.
  void spawn(asio::awaitable<void> task);

  // Runs fn on the blocking pool and resumes the caller on its own executor
  // with fn's result, or with fn's exception rethrown. fn cannot be
  // interrupted: a caller that is cancelled still waits for it to return.
  template <class Fn, class R = std::invoke_result_t<Fn&>>
  asio::awaitable<R> run_blocking(Fn fn);

 private:
  void work();
  void report(std::exception_ptr failure) noexcept;

  asio::io_context io_;
  asio::executor_work_guard<Executor> keep_running_;
  asio::thread_pool blocking_;
  std::function<void(std::string_view)> on_task_failure_;
  std::vector<std::thread> workers_;
};

template <class Fn, class R>
asio::awaitable<R> Runtime::run_blocking(Fn fn) {
  // fn lives in this frame, which outlasts the pool's coroutine.
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        blocking_, [&fn]() -> asio::awaitable<void> { fn(); co_return; },
        asio::use_awaitable);
  } else {
    // The optional lets fn return a type with no default value.
    std::optional<R> result = co_await asio::co_spawn(
        blocking_, [&fn]() -> asio::awaitable<std::optional<R>> { co_return fn(); },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace brevol::runtime
