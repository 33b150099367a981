// The lock around every read-modify-write of the update state file: an
// exclusive flock on "state.lock" in the recovery folder, taken on a fresh
// descriptor so that it excludes other threads of this process as well as
// other programs, and released when its holder closes it or dies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>

#include "error.h"
#include "posix_file.h"

namespace brevol_backup::state {

// How long one operation waits for the lock, for a readable file and for
// renames, in milliseconds. Process-wide; the till lowers it at start-up.
extern std::atomic<std::uint64_t> PATIENCE_MS;

// Whole milliseconds; anything below one is dropped, a negative span is 0.
void set_patience(std::chrono::nanoseconds patience);

// Now plus the patience, on the monotonic clock.
std::chrono::steady_clock::time_point deadline();

class StateLock {
 public:
  // Tries every 5 ms until the deadline. A holder that outlasts it gives
  // "waiting for the update state: another program kept it locked".
  static std::expected<StateLock, error::Error> acquire(const std::filesystem::path& recovery_dir,
                                                        std::chrono::steady_clock::time_point deadline);

 private:
  explicit StateLock(posix::Fd fd) : fd_(std::move(fd)) {}
  posix::Fd fd_;
};

}  // namespace brevol_backup::state
