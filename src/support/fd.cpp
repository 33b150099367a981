/*
 * Closes the descriptor an Fd owns when it is destroyed or replaced by a move.
 */
#include "support/fd.h"

#include <unistd.h>

namespace brevol::posix {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace brevol::posix
