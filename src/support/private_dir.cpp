#include "support/private_dir.h"

#include <cerrno>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace brevol::paths {

namespace {

namespace fs = std::filesystem;

std::error_code last_errno() { return {errno, std::generic_category()}; }

}  // namespace

std::string PrivateDirError::display() const { return fmt::format("creating {}: {}", path.string(), code.message()); }

std::expected<void, PrivateDirError> make_private_dir(const fs::path& dir) {
  const auto fail = [](const fs::path& at, std::error_code code) { return std::unexpected(PrivateDirError{at, code}); };
  std::vector<fs::path> missing;
  struct stat info {};
  for (fs::path at = dir; !at.empty() && ::lstat(at.c_str(), &info) != 0 && errno == ENOENT; at = at.parent_path())
    missing.push_back(at);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else; checked below when it is `dir`
      return fail(*it, last_errno());
    }
    // mkdir applies the umask; a umask such as 0277 would leave the folder
    // unwritable, so the mode is set again.
    if (::chmod(it->c_str(), 0700) != 0) return fail(*it, last_errno());
  }
  if (::lstat(dir.c_str(), &info) != 0) return fail(dir, last_errno());
  if (!S_ISDIR(info.st_mode)) return fail(dir, std::make_error_code(std::errc::not_a_directory));
  if (info.st_uid != ::geteuid()) return fail(dir, std::make_error_code(std::errc::permission_denied));
  if ((info.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(dir, last_errno());
  return {};
}

}  // namespace brevol::paths
