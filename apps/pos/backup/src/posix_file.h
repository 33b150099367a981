// Thin POSIX file helpers the library builds on: an owned descriptor that is
// always close-on-exec, reading a whole file, creating folders that only this
// user may enter, and the lossy text form of a file name.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace brevol_backup::posix {

// Closes on destruction; move-only.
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

 private:
  int fd_ = -1;
};

std::error_code last_error();

// open(2) with O_CLOEXEC added, retried on EINTR.
std::expected<Fd, std::error_code> open(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Writes every byte, going on after short writes and interruptions.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path);

// Like `mkdir -p`, but every folder it creates is 0700: the data the backups
// hold includes the terminal's secrets.
std::expected<void, std::error_code> make_dirs(const std::filesystem::path& path);

// The name as UTF-8 text, each invalid sequence shown as U+FFFD.
std::string lossy_text(std::string_view bytes);

}  // namespace brevol_backup::posix
