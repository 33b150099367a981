#include "state_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace brevol_backup::state {

std::atomic<std::uint64_t> PATIENCE_MS{10'000};

namespace {

// Shown after the context, so a person reads "waiting for the update state:
// another program kept it locked" rather than the platform's timeout text.
class KeptLockedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "state lock"; }
  std::string message(int) const override { return "another program kept it locked"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::timed_out);
  }
};

std::error_code kept_locked() {
  static const KeptLockedCategory category;
  return {ETIMEDOUT, category};
}

}  // namespace

void set_patience(std::chrono::nanoseconds patience) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(patience).count();
  PATIENCE_MS = millis > 0 ? static_cast<std::uint64_t>(millis) : 0;
}

std::chrono::steady_clock::time_point deadline() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  // A patience too long for the clock waits as long as the clock can count.
  const auto room = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
  const std::uint64_t patience = PATIENCE_MS.load();
  if (patience >= static_cast<std::uint64_t>(room)) return steady_clock::time_point::max();
  return now + milliseconds(static_cast<milliseconds::rep>(patience));
}

std::expected<StateLock, error::Error> StateLock::acquire(const std::filesystem::path& recovery_dir,
                                                          std::chrono::steady_clock::time_point deadline) {
  auto fd = posix::open_regular(recovery_dir / "state.lock", O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected(error::io_err("opening the update state lock")(fd.error()));
  if (auto locked = posix::lock_exclusive(*fd, deadline); !locked) {
    if (locked.error() == std::errc::timed_out)
      return std::unexpected(error::io_err("waiting for the update state")(kept_locked()));
    return std::unexpected(error::io_err("locking the update state")(locked.error()));
  }
  return StateLock{std::move(*fd)};
}

}  // namespace brevol_backup::state
