#include "safe_update/program_tree.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace brevol::safe_update {

namespace {

// Owner read, write and search on every folder of ours below and at `tree`,
// so that its entries can be listed and unlinked. Folders of another user
// are left alone; their removal then fails and says so.
void open_folders_to_owner(const std::filesystem::path& tree) {
  struct stat info {};
  if (::lstat(tree.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  if ((info.st_mode & S_IRWXU) != S_IRWXU) (void)::chmod(tree.c_str(), (info.st_mode & 07777) | S_IRWXU);
  std::error_code error;
  for (std::filesystem::directory_iterator it(tree, error), end; !error && it != end; it.increment(error))
    if (it->is_directory(error) && !it->is_symlink(error)) open_folders_to_owner(it->path());
}

}  // namespace

std::expected<void, std::string> remove_program_tree(const std::filesystem::path& tree) {
  open_folders_to_owner(tree);
  std::error_code error;
  std::filesystem::remove_all(tree, error);
  if (error && error != std::errc::no_such_file_or_directory)
    return std::unexpected(fmt::format("removing {}: {}", tree.string(), error.message()));
  return {};
}

std::expected<void, std::string> clear_leftover(const std::filesystem::path& tree) {
  auto removed = remove_program_tree(tree);
  if (removed) return {};
  // A fresh empty folder reserves a unique name; renaming a folder onto an
  // empty one replaces it.
  std::string aside = (tree.parent_path() / (tree.filename().string() + ".stale-XXXXXX")).string();
  if (::mkdtemp(aside.data()) == nullptr) return removed;
  std::error_code error;
  std::filesystem::rename(tree, aside, error);
  if (error) {
    std::filesystem::remove(aside, error);
    return removed;
  }
  return {};
}

}  // namespace brevol::safe_update
