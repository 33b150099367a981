#include "support/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace brevol::posix {
namespace {

class RefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "refused file"; }
  std::string message(int value) const override {
    return static_cast<Refusal>(value) == Refusal::too_large ? "too large" : "not a regular file";
  }
};

const RefusalCategory refusal_category;

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::error_code make_error_code(Refusal refusal) { return {static_cast<int>(refusal), refusal_category}; }

bool is_refusal(std::error_code code) { return code.category() == refusal_category; }

std::expected<Fd, std::error_code> open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
  int opened = -1;
  do {
    // Without O_NONBLOCK, opening a FIFO waits for its other end.
    opened = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) {
    // O_NOFOLLOW's answer for a link; O_NONBLOCK's for a FIFO opened to
    // write that nobody reads, and open's for a socket.
    if (errno == ELOOP || errno == ENXIO) return std::unexpected(make_error_code(Refusal::not_regular));
    return std::unexpected(last_error());
  }
  Fd fd(opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(make_error_code(Refusal::not_regular));
  // Callers read and write as from any blocking descriptor: with O_NONBLOCK
  // left on, a file leased by another program would answer EAGAIN, which
  // none of them expects.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return fd;
}

}  // namespace brevol::posix
