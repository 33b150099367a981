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
      blocking_(options.blocking_threads),
      on_task_failure_(std::move(options.on_task_failure)),
      max_workers_(std::max<std::size_t>(1, options.worker_threads)) {
  const std::size_t count = std::min(initial_worker_threads, max_workers_);
  workers_.reserve(max_workers_);
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  keep_running_.reset();
  io_.stop();
  // Joined outside the lock: a handler still running may spawn a task, which
  // takes the lock; no worker is added once the context has stopped.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workers_mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  // Jobs still queued on the pool hold coroutines of io_, so the pool goes
  // first (it is also declared after io_).
  blocking_.stop();
}

void Runtime::spawn(asio::awaitable<void> task) {
  add_worker_if_short(++unfinished_tasks_);
  asio::co_spawn(io_, std::move(task), [this](std::exception_ptr failure) {
    --unfinished_tasks_;
    if (failure) report(failure);
  });
}

std::size_t Runtime::started_workers() const {
  std::lock_guard lock(workers_mutex_);
  return workers_.size();
}

void Runtime::add_worker_if_short(std::size_t unfinished_tasks) {
  // Most tasks wait on I/O, so this keeps more workers than are busy; it
  // still leaves a till that is doing little with few threads.
  std::lock_guard lock(workers_mutex_);
  if (io_.stopped()) return;
  if (unfinished_tasks > workers_.size() && workers_.size() < max_workers_)
    workers_.emplace_back([this] { work(); });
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
