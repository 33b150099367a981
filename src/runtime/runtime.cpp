#include "runtime/runtime.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace brevol::runtime {

std::size_t default_thread_count() {
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

Runtime::Runtime(RuntimeOptions options)
    : keep_running_(io_.get_executor()),
      blocking_(std::max<std::size_t>(1, options.blocking_threads)),
      on_task_failure_(std::move(options.on_task_failure)) {
  const std::size_t count = std::max<std::size_t>(1, options.worker_threads);
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
}

Runtime::~Runtime() {
  keep_running_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  // Jobs still queued on the pool hold coroutines of io_, so the pool goes
  // first (it is also declared after io_).
  blocking_.stop();
  blocking_.join();
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [this](std::exception_ptr failure) {
    if (failure) report(failure);
  });
}

void Runtime::work() {
  // A handler that throws unwinds out of run(); the context stays usable, so
  // one faulty handler costs a report, not the process.
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      report(std::current_exception());
    }
  }
}

void Runtime::report(std::exception_ptr failure) noexcept {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  if (on_task_failure_) {
    on_task_failure_(what);
  } else {
    std::fprintf(stderr, "task failed: %s\n", what.c_str());
  }
}

}  // namespace brevol::runtime
