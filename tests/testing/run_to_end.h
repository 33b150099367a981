// Runs a program of the build to its end, as a person starting it would, and
// gives its exit status, with a bound that only keeps a hang from stalling
// the test.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

extern char** environ;

namespace brevol_testing {

// The exit status (128 + the signal for a signal), or nothing when the
// program has not ended within the limit (it is then killed).
inline std::optional<int> run_to_end(const char* program, std::chrono::milliseconds limit) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(program), nullptr};
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return std::nullopt;
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd wait{ended, POLLIN, 0};
  const bool in_time = ended >= 0 && poll(&wait, 1, static_cast<int>(limit.count())) == 1;
  if (ended >= 0) close(ended);
  if (!in_time) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!in_time) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace brevol_testing
