/*
 * Small file operations that report failure as Error::Io under a context naming the action and
 * path. write_synced creates the file private, writes it and flushes its data. sync_dir and
 * flush_file_system flush a folder or its whole file system. remove_tree treats a missing tree as
 * removed.
 */
#include "file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include "posix_file.h"
#include "support/private_file.h"

namespace brevol_backup::copy {

using error::io_err;

std::expected<void, error::Error> write_synced(const std::filesystem::path& path, std::string_view bytes) {
  auto fd = brevol::paths::create_private_file(path);
  if (!fd) return std::unexpected(io_err("creating " + path.string())(fd.error()));
  if (auto written = posix::write_all(fd->get(), bytes); !written)
    return std::unexpected(io_err("writing " + path.string())(written.error()));
  // fdatasync waits for the data and whatever metadata is needed to read it back, such as the
  // size; a failure here means the bytes may not be on disk even though every write succeeded.
  if (::fdatasync(fd->get()) != 0) return std::unexpected(io_err("flushing " + path.string())(posix::last_error()));
  return {};
}

void sync_dir(const std::filesystem::path& path) {
  // A folder's fsync makes the names created in it durable; a folder that cannot be opened is
  // skipped, and the flush's own result is ignored.
  if (auto fd = posix::open(path, O_RDONLY | O_DIRECTORY)) ::fsync(fd->get());
}

std::expected<void, error::Error> flush_file_system(const posix::Fd& dir, const std::filesystem::path& shown) {
  // syncfs flushes the whole file system holding `dir`, not just this folder, which is why one
  // call can stand for a tree of copies.
  if (::syncfs(dir.get()) != 0) return std::unexpected(io_err("flushing " + shown.string())(posix::last_error()));
  return {};
}

std::expected<void, error::Error> remove_tree(const std::filesystem::path& path) {
  std::error_code code;
  std::filesystem::remove_all(path, code);
  // remove_all on a missing path is not an error, so the same call can run again after a partial
  // removal.
  if (code && code != std::errc::no_such_file_or_directory)
    return std::unexpected(io_err("removing " + path.string())(code));
  return {};
}

bool is_passing_refusal(std::error_code error) {
  // Both words the platform has for it: EACCES and EPERM.
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

}  // namespace brevol_backup::copy
