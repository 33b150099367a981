// A printer at the end of a slow serial line: it takes the bytes from the
// printer's side of a PtyPair at a fixed rate, as a 2,400- or 4,800-baud
// line would carry them, and answers each DLE EOT it reads with 0x12 (all
// well). Between the till and this reader sits the pseudo-terminal's own
// buffer of some 12 to 16 KB, which fills at once and then frees room in
// bursts of 2 to 3.5 KB.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "testing/test_limit.h"

namespace brevol::testing {

class SlowSerialPrinter {
 public:
  SlowSerialPrinter(const PtyPair& pty, std::size_t bytes_per_second)
      : fd_(pty.controller()), rate_(bytes_per_second), reader_([this] { read_at_line_speed(); }) {}
  ~SlowSerialPrinter() {
    stop_ = true;
    reader_.join();
  }
  SlowSerialPrinter(const SlowSerialPrinter&) = delete;
  SlowSerialPrinter& operator=(const SlowSerialPrinter&) = delete;

  // From now on the printer takes what is left as fast as it comes.
  void catch_up() { catching_up_ = true; }

  // The bytes read so far, once there are `count` of them or `limit` passed.
  std::vector<std::uint8_t> received(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock hold(mutex_);
    changed_.wait_for(hold, brevol_testing::test_limit(limit), [&] { return bytes_.size() >= count; });
    return bytes_;
  }

 private:
  void read_at_line_speed() {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    std::size_t taken = 0;
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      std::size_t allowed = catching_up_ ? SIZE_MAX : rate_ * static_cast<std::size_t>(elapsed.count()) / 1000;
      pollfd ready{fd_, POLLIN, 0};
      while (taken < allowed && ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, allowed - taken));
        if (n <= 0) break;  // the till closed its side and everything was read
        taken += static_cast<std::size_t>(n);
        take(buffer, static_cast<std::size_t>(n));
      }
    }
  }

  void take(const std::uint8_t* data, std::size_t n) {
    std::lock_guard hold(mutex_);
    for (std::size_t i = 0; i < n; ++i) {
      bytes_.push_back(data[i]);
      const std::size_t size = bytes_.size();
      if (size >= 3 && bytes_[size - 3] == 0x10 && bytes_[size - 2] == 0x04) {
        const std::uint8_t all_well = 0x12;
        (void)!::write(fd_, &all_well, 1);
      }
    }
    changed_.notify_all();
  }

  int fd_;
  std::size_t rate_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> catching_up_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> bytes_;
  std::thread reader_;  // last: starts once everything it uses exists
};

}  // namespace brevol::testing
