// Runs the start-up guard as a real process, the way the till's start does,
// and prints what it answered:
//
//   pid <this process's id>
//   note <LEVEL> <message>          one per note, in order
//   verdict second-start
//   verdict proceed outcome=<reason|none> restored=<0|1> came-up=<version|none> unverified=<0|1>
//
// A hand-over ends the process with status 0 inside the guard, before the
// verdict. With BREVOL_KILL_AT=N the process kills itself with SIGKILL at
// its Nth file-system write, rename, flush, folder or removal, cutting a
// write in half first, so a test can look at what a crash there leaves.
// BREVOL_RESTORE_WAIT_MS bounds the wait for a running restore.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config.h"
#include "safe_update/guard.h"
#include "safe_update/guard_log.h"

namespace {

bool armed = false;
long kill_at = 0;
long steps = 0;

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool at_kill_point() { return armed && kill_at > 0 && ++steps == kill_at; }

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (at_kill_point()) {
    next(fd, bytes, count / 2);
    std::raise(SIGKILL);
  }
  return next(fd, bytes, count);
}

int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  if (at_kill_point()) std::raise(SIGKILL);
  return next(fd);
}

int fdatasync(int fd) {
  static const auto next = real<int (*)(int)>("fdatasync");
  if (at_kill_point()) std::raise(SIGKILL);
  return next(fd);
}

int rename(const char* from, const char* to) noexcept {
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  if (at_kill_point()) std::raise(SIGKILL);
  return next(from, to);
}

int unlink(const char* path) noexcept {
  static const auto next = real<int (*)(const char*)>("unlink");
  if (at_kill_point()) std::raise(SIGKILL);
  return next(path);
}

int mkdir(const char* path, mode_t mode) noexcept {
  static const auto next = real<int (*)(const char*, mode_t)>("mkdir");
  if (at_kill_point()) std::raise(SIGKILL);
  return next(path, mode);
}

}  // extern "C"

int main() {
  using namespace brevol::safe_update::guard;
  std::printf("pid %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  if (const char* at = std::getenv("BREVOL_KILL_AT")) kill_at = std::atol(at);
  GuardEnvironment environment{.busy_retry_wait = std::chrono::milliseconds(1)};
  if (const char* wait = std::getenv("BREVOL_RESTORE_WAIT_MS")) environment.restore_wait = std::chrono::milliseconds(std::atol(wait));

  const auto layout = brevol_backup::layout::Layout::for_app(brevol::config::identifier);
  armed = true;
  const StartVerdict verdict =
      before_start(layout ? &*layout : nullptr, brevol::config::version, environment);
  armed = false;

  for (const auto& [level, message] : take_early())
    std::printf("note %s %s\n", level == brevol::log::Level::error ? "ERROR" : "WARN", message.c_str());
  if (std::holds_alternative<SecondStart>(verdict)) {
    std::printf("verdict second-start\n");
    return 0;
  }
  const auto& proceed = std::get<Proceed>(verdict);
  std::printf("verdict proceed outcome=%s restored=%d came-up=%s unverified=%d\n",
              proceed.outcome ? proceed.outcome->reason.c_str() : "none",
              proceed.outcome ? static_cast<int>(proceed.outcome->restored) : 0,
              proceed.came_up ? proceed.came_up->c_str() : "none", static_cast<int>(MIGRATION_UNVERIFIED.load()));
  return 0;
}
