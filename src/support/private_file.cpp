#include "support/private_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brevol::paths {

namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<posix::Fd, std::error_code> create_private_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_errno());
  // O_EXCL never opens what is there, link or FIFO alike: whatever took the
  // name between the unlink and here makes the open fail, not wait.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_errno());
  posix::Fd file(fd);
  // A umask such as 0277 would leave the file unreadable once it is renamed
  // into place.
  if (::fchmod(file.get(), 0600) != 0) return std::unexpected(last_errno());
  return file;
}

}  // namespace brevol::paths
