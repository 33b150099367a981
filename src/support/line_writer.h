// Lines for one descriptor (standard output), written by a thread of their
// own so that whoever logs never waits on a terminal or pipe that has
// stopped reading. The backlog is bounded: when it is full a line is
// dropped and counted, and once there is room again a notice with that
// count goes out before the next line. Any thread.
//
//   writer.push(line, 1 << 20, [](std::size_t n) { return fmt::format("{} dropped\n", n); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace brevol::log {

class LineWriter {
 public:
  using Notice = std::function<std::string(std::size_t dropped)>;

  // Starts the writing thread. The object must live as long as the process:
  // the thread is never joined.
  explicit LineWriter(int fd);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues `line` unless the lines not yet written already hold
  // `backlog_bytes`; never waits on the descriptor.
  void push(std::string line, std::size_t backlog_bytes, const Notice& notice);

  // Waits at most `limit` until everything queued so far is written.
  bool flush(std::chrono::steady_clock::duration limit);

 private:
  void write_forever();

  const int fd_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable drained_;
  std::deque<std::string> lines_;  // guarded by mutex_
  std::size_t unwritten_bytes_ = 0;  // queued or being written; guarded by mutex_
  std::size_t dropped_ = 0;  // guarded by mutex_
};

}  // namespace brevol::log
