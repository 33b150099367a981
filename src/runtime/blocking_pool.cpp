#include "runtime/blocking_pool.h"

#include <algorithm>
#include <system_error>

namespace brevol::runtime {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {
  // One from the start, so that a job never waits for a thread that could
  // not be made.
  std::lock_guard lock(mutex_);
  start_thread();
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::enqueue(std::unique_ptr<Erased> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    // The job may own a coroutine whose frame must not end under the lock.
    lock.unlock();
    job.reset();
    return;
  }
  queue_.push_back(std::move(job));
  // Every queued job beyond the idle threads would otherwise wait behind a
  // busy one while the pool may still grow.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      start_thread();
      return;
    } catch (const std::system_error&) {
      // Out of threads for now: the first thread, started with the pool,
      // takes the job when it is free.
    }
  }
  wake_.notify_one();
}

void BlockingPool::start_thread() {
  threads_.emplace_back([this] { work(); });
  // Idle from now, not from when it first waits: a job posted before then
  // is its to take, not a reason for another thread.
  ++idle_;
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    --idle_;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
    ++idle_;
  }
}

void BlockingPool::stop() {
  std::deque<std::unique_ptr<Erased>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
  // Destroyed only now, outside the lock and after the threads: a dropped
  // job may own a coroutine whose frame posts or locks as it ends.
  dropped.clear();
}

std::size_t BlockingPool::started_threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace brevol::runtime
