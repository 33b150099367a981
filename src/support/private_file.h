// Files for this user's data that a save writes under a name of its own
// (a temporary file renamed over the real one once it is whole): the file is
// made afresh, a regular file of this user, 0600 whatever the umask. Whatever
// already lies at that name (a file left by an interrupted save, a FIFO, a
// device node, a symbolic link) is removed, never opened: opening a FIFO to
// write waits until someone reads it, and a link would carry the bytes to
// wherever it points. A folder at that name is left alone and is the error.
// Any thread.
//
//   auto file = paths::create_private_file(dir / "settings.json.partial");
//   if (!file) ... file.error().message()
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>
#include <utility>

namespace brevol::paths {

// An open descriptor, closed with its owner; move-only.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }

 private:
  int fd_;
};

// A new, empty file at `path`, open for writing only, close-on-exec.
std::expected<Fd, std::error_code> create_private_file(const std::filesystem::path& path);

}  // namespace brevol::paths
