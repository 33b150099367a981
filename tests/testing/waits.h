// Waits for what gives no event to block on: a condition another thread or
// process makes true, a text in a file (a regular file has no readiness), a
// child's end (no event without a signal handler). Each looks again and
// again until the thing is there, and gives up only at its limit: the base
// given, stretched by test_limit().
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/test_limit.h"

namespace brevol_testing {

// True once `done()` is; false when the limit passed first.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds base,
                std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + test_limit(base);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

inline bool wait_for_text(const std::filesystem::path& file, std::string_view text, std::chrono::milliseconds base) {
  return wait_until([&] { return read_file(file).find(text) != std::string::npos; }, base,
                    std::chrono::milliseconds(50));
}

// The exit status, or 128 + the signal; nothing when the child still runs
// at the limit.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds base) {
  int status = 0;
  if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, base)) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace brevol_testing
