// BlockingPool: threads for work that blocks (files, hashing, rendering),
// one at first and more as work arrives rather than all at once: a job finds
// an idle thread or, while the pool is below its limit, a new one; past the
// limit it waits in order. Threads stay once started.
//
//   BlockingPool pool(8);
//   pool.post([] { ... });   // from any thread
//   pool.stop();             // drops what has not started, joins the threads
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brevol::runtime {

class BlockingPool {
 public:
  // At least one thread may run; one is started at once.
  explicit BlockingPool(std::size_t max_threads);
  // Stops the pool if stop() was not called.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs job on a pool thread; a job posted after stop() is destroyed unrun.
  template <class Job>
  void post(Job job) {
    enqueue(std::make_unique<Holder<std::decay_t<Job>>>(std::move(job)));
  }

  // Jobs that have not started are destroyed; running ones are waited for.
  void stop();

  std::size_t started_threads() const;

 private:
  struct Erased {
    virtual ~Erased() = default;
    virtual void run() = 0;
  };
  template <class Job>
  struct Holder final : Erased {
    explicit Holder(Job j) : job(std::move(j)) {}
    void run() override { job(); }
    Job job;
  };

  void enqueue(std::unique_ptr<Erased> job);
  void start_thread();  // with the mutex held
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Erased>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads not running a job
  bool stopping_ = false;
};

}  // namespace brevol::runtime
