// What a program started by this process would inherit: descriptors opened
// since a starting point that lack close-on-exec (the standard three are
// meant to be inherited and are left out).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace brevol_testing {

class InheritedDescriptors {
 public:
  // Whatever the test runner itself left open counts as the starting point.
  InheritedDescriptors() : before_(scan()) {}

  // Each new one as "<fd> -> <what it is open on>".
  std::vector<std::string> added() const {
    std::vector<std::string> found;
    for (int fd : scan()) {
      if (before_.contains(fd)) continue;
      char target[PATH_MAX] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      found.push_back(std::to_string(fd) + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
    }
    return found;
  }

 private:
  static std::set<int> scan() {
    std::set<int> inheritable;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) std::abort();
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(dir)) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) inheritable.insert(fd);
    }
    ::closedir(dir);
    return inheritable;
  }

  std::set<int> before_;
};

}  // namespace brevol_testing
