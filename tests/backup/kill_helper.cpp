// A child process for the kill-safety test: runs one operation of the backup
// library and, when BREVOL_KILL_AT=N is set, kills itself with SIGKILL at the
// Nth file-system step of that operation, so the test can look at exactly
// what a crash at that point leaves on disk. The steps are this program's
// own definitions of the calls below, which take the place of the C
// library's for everything linked into it; a write is cut in half first.
//
//   kill_helper state <data root>              count_start of 0.5.0
//   kill_helper backup <data root> <install>   a backup of 0.4.9
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "state.h"
#include "writer.h"

namespace {

bool armed = false;
long kill_at = 0;
long steps = 0;

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool at_kill_point() { return armed && kill_at > 0 && ++steps == kill_at; }

void die() { std::raise(SIGKILL); }

}  // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (at_kill_point()) {
    next(fd, bytes, count / 2);
    die();
  }
  return next(fd, bytes, count);
}

int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  if (at_kill_point()) die();
  return next(fd);
}

int fdatasync(int fd) {
  static const auto next = real<int (*)(int)>("fdatasync");
  if (at_kill_point()) die();
  return next(fd);
}

// BREVOL_SLOW_FLUSH_MS=N makes flushing the file system take N ms longer, so
// a test can see whether a duration counts it.
int syncfs(int fd) noexcept {
  static const auto next = real<int (*)(int)>("syncfs");
  static const long slow_ms = std::getenv("BREVOL_SLOW_FLUSH_MS") ? std::atol(std::getenv("BREVOL_SLOW_FLUSH_MS")) : 0;
  if (slow_ms > 0) ::usleep(static_cast<useconds_t>(slow_ms) * 1000);
  return next(fd);
}

int rename(const char* from, const char* to) noexcept {
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  if (at_kill_point()) die();
  return next(from, to);
}

int mkdir(const char* path, mode_t mode) noexcept {
  static const auto next = real<int (*)(const char*, mode_t)>("mkdir");
  if (at_kill_point()) die();
  return next(path, mode);
}

int unlink(const char* path) noexcept {
  static const auto next = real<int (*)(const char*)>("unlink");
  if (at_kill_point()) die();
  return next(path);
}

int rmdir(const char* path) noexcept {
  static const auto next = real<int (*)(const char*)>("rmdir");
  if (at_kill_point()) die();
  return next(path);
}

int remove(const char* path) noexcept {
  static const auto next = real<int (*)(const char*)>("remove");
  if (at_kill_point()) die();
  return next(path);
}

}  // extern "C"

int main(int argc, char** argv) {
  if (const char* at = std::getenv("BREVOL_KILL_AT")) kill_at = std::atol(at);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  std::string failure;
  if (mode == "state" && argc == 3) {
    const brevol_backup::layout::Layout layout{argv[2]};
    armed = true;
    auto counted = brevol_backup::state::count_start(layout, "0.5.0");
    armed = false;
    if (!counted) failure = counted.error().display();
  } else if (mode == "backup" && argc == 4) {
    const brevol_backup::writer::BackupWriter writer{brevol_backup::layout::Layout{argv[2]}, "0.4.9",
                                                     brevol_backup::manifest::Reason::AppUpdate};
    armed = true;
    auto written = writer.write({.install_dir = std::filesystem::path(argv[3])});
    armed = false;
    if (!written) failure = written.error().display();
  } else {
    failure = "usage: kill_helper state <root> | backup <root> <install>";
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  return 0;
}
