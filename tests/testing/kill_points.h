// Definitions of the C library's file-system calls that kill the process
// with SIGKILL at its Nth write to a file, flush, rename, folder or removal
// (a write is cut in half first; writes to pipes, sockets and the like are
// not steps), so a test can look at exactly what a crash at that
// point leaves on disk. Include this in exactly one source of the program (or
// preloaded library) whose steps are counted; it takes the place of the C
// library's calls for everything in that process. Counting happens only while
// `armed` is set and `kill_at` is above zero.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace brevol_testing::kill_points {

inline std::atomic<bool> armed = false;
inline long kill_at = 0;
inline std::atomic<long> steps = 0;  // the steps of every thread count

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

inline bool at_kill_point() { return armed && kill_at > 0 && ++steps == kill_at; }

inline bool is_file(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

inline void die() { std::raise(SIGKILL); }

}  // namespace brevol_testing::kill_points

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
  using namespace brevol_testing::kill_points;
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (is_file(fd) && at_kill_point()) {
    next(fd, bytes, count / 2);
    die();
  }
  return next(fd, bytes, count);
}

int fsync(int fd) {
  using namespace brevol_testing::kill_points;
  static const auto next = real<int (*)(int)>("fsync");
  if (at_kill_point()) die();
  return next(fd);
}

int fdatasync(int fd) {
  using namespace brevol_testing::kill_points;
  static const auto next = real<int (*)(int)>("fdatasync");
  if (at_kill_point()) die();
  return next(fd);
}

int rename(const char* from, const char* to) noexcept {
  using namespace brevol_testing::kill_points;
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  if (at_kill_point()) die();
  return next(from, to);
}

int mkdir(const char* path, mode_t mode) noexcept {
  using namespace brevol_testing::kill_points;
  static const auto next = real<int (*)(const char*, mode_t)>("mkdir");
  if (at_kill_point()) die();
  return next(path, mode);
}

int unlink(const char* path) noexcept {
  using namespace brevol_testing::kill_points;
  static const auto next = real<int (*)(const char*)>("unlink");
  if (at_kill_point()) die();
  return next(path);
}

int rmdir(const char* path) noexcept {
  using namespace brevol_testing::kill_points;
  static const auto next = real<int (*)(const char*)>("rmdir");
  if (at_kill_point()) die();
  return next(path);
}

int remove(const char* path) noexcept {
  using namespace brevol_testing::kill_points;
  static const auto next = real<int (*)(const char*)>("remove");
  if (at_kill_point()) die();
  return next(path);
}

}  // extern "C"
