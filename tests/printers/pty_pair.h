// A pseudo-terminal pair standing in for a serial printer: the transport
// opens the terminal side by its path, the test reads and writes the other.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace brevol::testing {

class PtyPair {
 public:
  PtyPair() {
    controller_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller_ < 0 || ::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0)
      throw std::runtime_error("no pseudo-terminal");
    char name[128];
    if (::ptsname_r(controller_, name, sizeof name) != 0) throw std::runtime_error("ptsname");
    path_ = name;
  }
  ~PtyPair() { ::close(controller_); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& path() const { return path_; }
  // The printer's side, for a reader of its own.
  int controller() const { return controller_; }

  // The printer answers.
  void write(std::vector<std::uint8_t> bytes) const { (void)!::write(controller_, bytes.data(), bytes.size()); }

  // Everything the printer received so far (waits at most 1 s for the first).
  std::vector<std::uint8_t> read_available() const {
    std::vector<std::uint8_t> out;
    pollfd ready{controller_, POLLIN, 0};
    for (int limit = 1000; ::poll(&ready, 1, limit) > 0 && (ready.revents & POLLIN); limit = 0) {
      std::uint8_t buffer[4096];
      ssize_t n = ::read(controller_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

 private:
  int controller_ = -1;
  std::string path_;
};

}  // namespace brevol::testing
