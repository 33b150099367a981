/*
 * Implements the descriptor, lock, write, read, folder and name helpers over raw POSIX calls. Each
 * wrapped call that can be interrupted is retried on EINTR, and failures come back as error codes
 * taken from errno, not exceptions. read_small opens through open_regular, so refusals of odd
 * files keep their own codes, and lossy_text checks UTF-8 one sequence at a time.
 */
#include "posix_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <thread>

namespace brevol_backup::posix {

// Must run right after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<Fd, std::error_code> open(const std::filesystem::path& path, int flags, unsigned mode) {
  for (;;) {
    // O_CLOEXEC is added to whatever flags the caller passes, so a program started later does not
    // inherit the descriptor.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return Fd{fd};
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<void, std::error_code> lock_exclusive(const Fd& fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // LOCK_NB keeps each try from blocking, which lets the loop check the deadline between tries.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(last_error());
    // The deadline is checked only after a failed try, so a deadline already past still gets one
    // attempt.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may accept fewer bytes than asked; the rest goes in the next round.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::string, std::error_code> read_small(const std::filesystem::path& path, std::size_t cap) {
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  std::string bytes;
  char buffer[16384];
  for (;;) {
    // Read in 16 KiB pieces until end of file, which read reports as 0.
    const ssize_t got = ::read(fd->get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return bytes;
    // Counted as it comes: the file may grow while it is read.
    if (bytes.size() + static_cast<std::size_t>(got) > cap)
      return std::unexpected(make_error_code(Refusal::too_large));
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<void, std::error_code> make_dirs(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows links, so a link to a directory counts as done. A folder that already exists
  // keeps its own mode.
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  // Only a missing path is created; any other stat failure is returned.
  if (errno != ENOENT) return std::unexpected(last_error());
  const auto parent = path.parent_path();
  // The parent is empty for a bare relative name and equals the path at "/", and either case ends
  // the recursion.
  if (!parent.empty() && parent != path) {
    if (auto made = make_dirs(parent); !made) return made;
  }
  // Parents come first so that this mkdir can succeed. EEXIST, when another process made the entry
  // in between, counts as success, and the umask can still narrow 0700.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(last_error());
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t valid_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds check makes a sequence cut off at the end of the input give 0.
  const auto continuation = [&](std::size_t i, unsigned char low, unsigned char high) {
    return i < s.size() && byte(i) >= low && byte(i) <= high;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // C0 and C1 are refused because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // After E0 the second byte must be at least A0, which rules out overlong forms. After ED it
    // must be at most 9F, which keeps out the surrogate range.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // F0 needs at least 90, which rules out overlong forms. F4 allows at most 8F, so nothing above
    // U+10FFFF passes.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF) ? 4 : 0;
  }
  // Lone continuation bytes 80 to BF and leads F5 to FF are never valid.
  return 0;
}

}  // namespace

std::string lossy_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = valid_sequence(bytes);
    if (length > 0) {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      // U+FFFD encoded as UTF-8.
      text.append("\xEF\xBF\xBD");
      // Only one byte is dropped for each replacement, so FF 41 gives U+FFFD followed by "A".
      bytes.remove_prefix(1);
    }
  }
  return text;
}

}  // namespace brevol_backup::posix
