// An open file descriptor with one owner, closed when the owner goes;
// move-only. Any thread.
//
//   posix::Fd file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (file.get() < 0) ...
#pragma once

#include <utility>

namespace brevol::posix {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  // Hands the descriptor to a new owner; this one holds none after.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace brevol::posix
