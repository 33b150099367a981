#include "restore_backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "copy.h"
#include "file_ops.h"
#include "live_database.h"
#include "posix_file.h"
#include "records.h"
#include "safe_update/program_tree.h"
#include "safe_update/swap.h"

namespace brevol::recovery {

namespace {

using brevol_backup::error::Error;
using brevol_backup::manifest::FileEntry;

constexpr std::string_view install_prefix = "install/";
constexpr std::string_view data_prefix = "data/";

struct Saved {
  const FileEntry* entry;
  std::string rest;  // the path below its prefix, "/" between parts
};

Error damaged(const brevol_backup::store::Backup& backup, std::string reason) {
  return Error::Damaged{backup.dir.string(), std::move(reason)};
}

// A manifest's path may not climb out of the folder it is restored into.
bool stays_inside(std::string_view rest) {
  if (rest.empty() || rest.starts_with('/')) return false;
  for (std::size_t start = 0; start <= rest.size();) {
    const auto end = std::min(rest.find('/', start), rest.size());
    const auto part = rest.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::expected<std::vector<Saved>, Error> files_under(const brevol_backup::store::Backup& backup,
                                                     std::string_view prefix) {
  std::vector<Saved> out;
  for (const FileEntry& entry : backup.manifest.files) {
    if (!entry.path.starts_with(prefix)) continue;
    std::string rest = entry.path.substr(prefix.size());
    if (!stays_inside(rest)) return std::unexpected(damaged(backup, "it lists the unsafe path " + entry.path));
    out.push_back({&entry, std::move(rest)});
  }
  return out;
}

// Copies one saved file from `source` and checks it against the manifest.
std::expected<void, Error> copy_checked(const brevol_backup::store::Backup& backup, const Saved& saved,
                                        const std::filesystem::path& source, const std::filesystem::path& destination) {
  auto copied = brevol_backup::copy::copy_file(source, destination, destination.parent_path());
  if (!copied) return std::unexpected(copied.error());
  if (copied->size != saved.entry->size || copied->sha256 != saved.entry->sha256)
    return std::unexpected(damaged(backup, saved.entry->path + " does not match its manifest"));
  return {};
}

std::expected<void, Error> flush(const std::filesystem::path& folder) {
  auto fd = brevol_backup::posix::open(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(brevol_backup::error::io_err("opening " + folder.string())(fd.error()));
  return brevol_backup::copy::flush_file_system(*fd, folder);
}

// Backups keep files' permission bits but not folders'; the copy makes its
// folders private. A program's folders get what a new folder gets here (and
// the top one keeps the install folder's own bits), as the install made them.
std::expected<void, Error> open_folders(const std::filesystem::path& staging, const std::filesystem::path& folder) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  std::error_code error;
  // The owner keeps every right on the top folder too, or the tree could
  // not be removed once the next install replaces it.
  const auto top = std::filesystem::status(folder, error).permissions() | std::filesystem::perms::owner_all;
  std::filesystem::permissions(staging, error ? std::filesystem::perms(0777 & ~mask) : top, error);
  for (auto it = std::filesystem::recursive_directory_iterator(staging, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    if (it->is_directory(error) && !it->is_symlink(error))
      std::filesystem::permissions(it->path(), std::filesystem::perms(0777 & ~mask), error);
  if (error) return std::unexpected(brevol_backup::error::io_err("opening the folders of " + staging.string())(error));
  return {};
}

std::expected<void, Error> message(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(Error::Message{std::move(done.error())});
  return {};
}

// Builds the program tree at `staging`, each file read from where
// `source_of` says and checked against the manifest.
std::expected<void, Error> stage_program(const brevol_backup::store::Backup& backup, const std::vector<Saved>& files,
                                         const std::filesystem::path& staging,
                                         const std::function<std::filesystem::path(const Saved&)>& source_of) {
  if (auto cleared = message(safe_update::clear_leftover(staging)); !cleared) return cleared;
  for (const Saved& saved : files)
    if (auto copied = copy_checked(backup, saved, source_of(saved), brevol_backup::copy::from_slash(staging, saved.rest));
        !copied) {
      (void)safe_update::remove_program_tree(staging);  // no room taken by half a tree
      return copied;
    }
  return {};
}

std::expected<void, Error> restore_program(const brevol_backup::store::Backup& backup) {
  auto files = files_under(backup, install_prefix);
  if (!files) return std::unexpected(files.error());
  if (files->empty() || !backup.manifest.install_dir) return {};
  const std::filesystem::path folder = *backup.manifest.install_dir;
  const auto staging = safe_update::staging_for(folder);
  const auto replaced = safe_update::replaced_for(folder);
  auto staged = stage_program(backup, *files, staging, [&](const Saved& saved) {
    return brevol_backup::copy::from_slash(backup.dir, saved.entry->path);
  });
  // The program the install replaced, still kept beside the install folder
  // when the new version never came up, is the same program: it stands in
  // for a damaged or unreadable copy, checked against the same manifest.
  std::error_code error;
  if (!staged && std::filesystem::is_directory(replaced, error)) {
    auto again = stage_program(backup, *files, staging, [&](const Saved& saved) {
      return brevol_backup::copy::from_slash(replaced, saved.rest);
    });
    if (again) staged = again;
  }
  if (!staged) return staged;
  if (auto opened = open_folders(staging, folder); !opened) return opened;
  if (auto flushed = flush(staging); !flushed) return flushed;
  if (!std::filesystem::exists(folder, error)) {
    // An install that stopped half-way may have left no folder at all.
    std::filesystem::rename(staging, folder, error);
    if (error) return std::unexpected(brevol_backup::error::io_err("moving the program into " + folder.string())(error));
    return {};
  }
  if (auto swapped = safe_update::exchange_folders(staging, folder); !swapped)
    return std::unexpected(Error::Message{swapped.error().text});
  // The tree that failed, and the kept program now in place again. Left
  // behind, either is cleared by the next install or restore.
  (void)safe_update::remove_program_tree(staging);
  (void)safe_update::remove_program_tree(replaced);
  return {};
}

std::expected<void, Error> restore_data(const brevol_backup::layout::Layout& layout,
                                        const brevol_backup::store::Backup& backup) {
  auto files = files_under(backup, data_prefix);
  if (!files) return std::unexpected(files.error());
  // The day's sales stay when the restored version can open the live
  // database; otherwise the copy goes back, and a journal left beside it
  // would be replayed into it.
  if (keeps_live_database(layout, backup)) {
    std::erase_if(*files, [&](const Saved& saved) {
      return std::ranges::find(backup.manifest.db.files, saved.entry->path) != backup.manifest.db.files.end();
    });
  } else if (backup.manifest.db.mode != brevol_backup::manifest::DbMode::None) {
    for (std::string_view name : {"brevol-offline.db-wal", "brevol-offline.db-shm"}) {
      const std::string saved = std::string(data_prefix) + std::string(name);
      if (std::ranges::find(backup.manifest.db.files, saved) != backup.manifest.db.files.end()) continue;
      std::error_code error;
      std::filesystem::remove(layout.root() / name, error);
      if (error) return std::unexpected(brevol_backup::error::io_err("removing " + (layout.root() / name).string())(error));
    }
  }
  for (const Saved& saved : *files) {
    const auto target = brevol_backup::copy::from_slash(layout.root(), saved.rest);
    const auto temporary = target.parent_path() / ("." + target.filename().string() + ".restoring");
    const auto source = brevol_backup::copy::from_slash(backup.dir, saved.entry->path);
    std::error_code error;
    if (auto copied = copy_checked(backup, saved, source, temporary); !copied) {
      std::filesystem::remove(temporary, error);  // half a copy only takes room
      return copied;
    }
    std::filesystem::rename(temporary, target, error);
    if (error) return std::unexpected(brevol_backup::error::io_err("writing " + target.string())(error));
  }
  return flush(layout.root());
}

}  // namespace

std::expected<void, Error> restore_backup(const brevol_backup::layout::Layout& layout,
                                          const brevol_backup::store::Backup& backup, std::uint64_t seq,
                                          RestoreProgress& progress) {
  using brevol_backup::restore::Phase;
  brevol_backup::restore::Marker marker{backup.manifest.version, std::nullopt, Phase::Started, seq,
                                        std::chrono::system_clock::now()};
  if (auto written = write_marker(layout, marker); !written) return written;
  if (auto restored = restore_program(backup); !restored) return restored;
  progress.program_replaced = true;
  marker.phase = Phase::AsideDone;
  if (auto written = write_marker(layout, marker); !written) return written;
  if (auto restored = restore_data(layout, backup); !restored) return restored;
  marker.phase = Phase::DataDone;
  return write_marker(layout, marker);
}

}  // namespace brevol::recovery
