#include "wait_exit.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace brevol::recovery {

std::expected<void, std::string> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  // A process descriptor, unlike polling the id, cannot mistake a new
  // process that reused the id for the till.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return {};
    return std::unexpected(fmt::format("cannot watch process {}: {}", pid, std::strerror(errno)));
  }
  pollfd watched{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  if (ready > 0) return {};
  if (ready == 0) return std::unexpected(fmt::format("the till (process {}) did not end within {} s", pid, limit.count() / 1000));
  return std::unexpected(fmt::format("cannot watch process {}: {}", pid, std::strerror(error)));
}

}  // namespace brevol::recovery
