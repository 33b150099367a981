// Running programs for the safe-update tests: a child with its output read
// whole, and a long-lived peer (flock, the sqlite3 shell) that holds
// something until the test lets it go. Every wait has a bound: the limit
// given, stretched by test_limit().
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_limit.h"

extern char** environ;

namespace brevol::safe_update::testing {

// Reads from fd until end of file, or for at most `limit`.
inline std::string read_until_end(int fd, std::chrono::milliseconds base, std::string_view stop_at = {}) {
  std::string out;
  const auto limit = brevol_testing::test_limit(base);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "no end of output within " << limit.count() << " ms; so far: " << out;
      return out;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (!stop_at.empty() && out.find(stop_at) != std::string::npos) return out;
  }
}

struct Spawned {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};

inline Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  int to_child[2];
  int from_child[2];
  EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&files, from_child[1], 1);
  // "NAME=value" sets a variable, a bare "NAME" removes it.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& extra : extra_env) replaced = replaced || name_of(extra) == name_of(*e);
    if (!replaced) env.emplace_back(*e);
  }
  for (const auto& extra : extra_env)
    if (extra.find('=') != std::string::npos) env.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Spawned child;
  EXPECT_EQ(::posix_spawnp(&child.pid, args[0], &files, nullptr, args.data(), envp.data()), 0) << argv[0];
  posix_spawn_file_actions_destroy(&files);
  ::close(to_child[0]);
  ::close(from_child[1]);
  child.in = to_child[1];
  child.out = from_child[0];
  return child;
}

// The exit status, or 128 + the signal; kills a child that outlives the limit.
inline int wait_for(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + brevol_testing::test_limit(limit);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "child " << pid << " still runs; killed";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(2000);  // no event to wait on for a child's end without a handler
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Finished {
  int status;
  std::string out;
};

inline Finished run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  Spawned child = spawn(argv, extra_env);
  ::close(child.in);
  std::string out = read_until_end(child.out, std::chrono::seconds(300));
  ::close(child.out);
  return {wait_for(child.pid), std::move(out)};
}

// A peer that holds a lock from the moment it prints `ready` until its
// standard input closes.
class Holder {
 public:
  Holder(const std::vector<std::string>& argv, std::string_view input, std::string_view ready) {
    child_ = spawn(argv);
    if (!input.empty()) {
      EXPECT_EQ(::write(child_.in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    const std::string seen = read_until_end(child_.out, std::chrono::seconds(120), ready);
    EXPECT_NE(seen.find(ready), std::string::npos) << seen;
  }
  ~Holder() {
    ::close(child_.in);
    ::close(child_.out);
    wait_for(child_.pid);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  Spawned child_;
};

// A stand-in of "brevol-recovery" that writes its working folder and each
// argument, one per line, into the FIFO "recovery-called" beside it.
inline std::filesystem::path install_recording_recovery(const std::filesystem::path& recovery_dir) {
  std::filesystem::create_directories(recovery_dir);
  const auto fifo = recovery_dir / "recovery-called";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto program = recovery_dir / "brevol-recovery";
  {
    std::FILE* f = std::fopen(program.c_str(), "w");
    // It lets go of the output it inherited first, so whoever reads the
    // starter's output to its end is not held up by the stand-in.
    std::fputs("#!/bin/sh\nexec </dev/null >/dev/null\n"
               "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > recovery-called\n",
               f);
    std::fclose(f);
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return fifo;
}

// What the stand-in recorded: its working folder, then its arguments.
inline std::vector<std::string> recorded_call(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  // A FIFO with no writer yet reads as ended; wait for the writer first.
  pollfd p{fd, POLLIN, 0};
  EXPECT_GT(::poll(&p, 1, static_cast<int>(brevol_testing::test_limit(std::chrono::seconds(120)).count())), 0)
      << "the recovery stand-in was never started";
  std::string text = read_until_end(fd, std::chrono::seconds(120));
  ::close(fd);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

}  // namespace brevol::safe_update::testing
