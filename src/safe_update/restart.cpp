/*
 * Reads this process's own argument list from /proc and replaces the process image with another
 * program by execv. exec_program returns only when the exec fails.
 */
#include "safe_update/restart.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/log.h"

namespace brevol::safe_update {

std::vector<std::string> original_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> out;
  // Arguments are NUL-separated with a final NUL, so "a\0b\0" gives {"a", "b"}; a last piece
  // without NUL is still taken. An unreadable file gives an empty list.
  for (std::size_t start = 0; start < all.size();) {
    const auto end = all.find('\0', start);
    out.push_back(all.substr(start, end - start));
    start = end == std::string::npos ? all.size() : end + 1;
  }
  return out;
}

std::expected<void, std::string> exec_program(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments) {
  (void)log::flush(std::chrono::milliseconds(500));
  // Marked rather than closed: should the exec fail, this process still has
  // its log, its display connection and its locks.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<char*> argv;
  // arguments[0] becomes the new program's argv[0]; the program path is passed separately.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv fails; descriptors above 2 stay marked close-on-exec.
  return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace brevol::safe_update
