#include "safe_update/install_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "safe_update/archive_extract.h"
#include "safe_update/install_folder.h"
#include "safe_update/program_tree.h"
#include "safe_update/swap.h"

namespace brevol::safe_update {

namespace {

void remove_quietly(const std::filesystem::path& path) { (void)remove_program_tree(path); }

// The new tree must be on disk before it takes the install folder's name: a
// power cut after the exchange must not leave a folder of empty files.
std::expected<void, std::string> flush_to_disk(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("opening {}: {}", folder.string(), std::strerror(errno)));
  const int result = ::syncfs(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) return std::unexpected(fmt::format("flushing {}: {}", folder.string(), std::strerror(error)));
  return {};
}

bool keep_as_replaced(const std::filesystem::path& old_tree, const std::filesystem::path& replaced) {
  if (!clear_leftover(replaced)) return false;
  std::error_code error;
  std::filesystem::rename(old_tree, replaced, error);
  return !error;
}

std::expected<void, std::string> prepare(const std::filesystem::path& folder, const std::filesystem::path& staging,
                                         std::span<const std::byte> archive) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0)
    return std::unexpected(fmt::format("reading {}: {}", folder.string(), std::strerror(errno)));
  // The new folder is what the old one was to everyone else.
  if (::mkdir(staging.c_str(), 0700) != 0 || ::chmod(staging.c_str(), info.st_mode & 0777) != 0)
    return std::unexpected(fmt::format("creating {}: {}", staging.string(), std::strerror(errno)));
  if (auto extracted = extract_archive(archive, staging); !extracted) return std::unexpected(extracted.error().text);
  struct stat program {};
  const auto host = install_folder::program_in(staging);
  if (::lstat(host.c_str(), &program) != 0 || !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0)
    return std::unexpected(std::string("the update archive holds no program at bin/brevol-pos"));
  return flush_to_disk(staging);
}

}  // namespace

std::expected<void, InstallError> install_archive(const std::filesystem::path& folder,
                                                  std::span<const std::byte> archive) {
  const auto staging = staging_for(folder);
  // Left over from an install that stopped half-way; never the live folder.
  if (auto cleared = clear_leftover(staging); !cleared) return std::unexpected(InstallError{cleared.error()});
  if (auto prepared = prepare(folder, staging, archive); !prepared) {
    remove_quietly(staging);
    return std::unexpected(InstallError{prepared.error()});
  }
  if (auto swapped = exchange_folders(staging, folder); !swapped) {
    if (swapped.error().folder_intact) remove_quietly(staging);
    return std::unexpected(InstallError{swapped.error().text, swapped.error().folder_intact});
  }
  // The old tree is kept until the new version has come up: a restore can
  // then put it back whole even when the backup's copy is damaged. The
  // install is done either way, so a tree that cannot be kept just goes.
  if (!keep_as_replaced(staging, replaced_for(folder))) remove_quietly(staging);
  return {};
}

}  // namespace brevol::safe_update
