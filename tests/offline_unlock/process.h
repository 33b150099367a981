// Runs a program to its end with a text on its standard input and gives back
// its exit status and standard output. Callers bound the run by starting the
// program under timeout(1), for brevol_testing::timeout_argument().
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/test_limit.h"

extern char** environ;

namespace brevol::testing {

struct Finished {
  int status = -1;  // exit status, or -1 when it did not start or exit
  std::string out;
};

inline Finished run_program(const std::vector<std::string>& argv, const std::string& input = {}) {
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return {};
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  // Inputs are a few bytes, well under a pipe's buffer, so this cannot block.
  if (spawned == 0 && !input.empty()) (void)!write(to_child[1], input.data(), input.size());
  close(to_child[1]);
  Finished finished;
  char buffer[4096];
  for (ssize_t n; (n = read(from_child[0], buffer, sizeof buffer)) > 0;) finished.out.append(buffer, static_cast<std::size_t>(n));
  close(from_child[0]);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) finished.status = WEXITSTATUS(status);
  return finished;
}

}  // namespace brevol::testing
