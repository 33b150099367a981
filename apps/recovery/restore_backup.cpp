#include "restore_backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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

// The live database holds every sale made since the install; when the copy
// goes back it is moved, not overwritten, so staff and support can still
// take the sales out of it. The database goes first and its journals after:
// a run cut short in between leaves them at their names, and the resumed
// run, whose start time is the same, moves them beside it. The shared-memory
// index holds nothing of its own; moved with them, it is rebuilt as needed.
std::expected<void, Error> keep_live_database(const brevol_backup::layout::Layout& layout,
                                              const std::filesystem::path& kept) {
  const auto live = layout.root() / "brevol-offline.db";
  std::error_code error;
  for (std::string_view suffix : {"", "-wal", "-journal", "-shm"}) {
    const auto from = live.string() + std::string(suffix);
    const auto to = kept.string() + std::string(suffix);
    if (!std::filesystem::exists(from, error)) continue;
    if (std::filesystem::exists(to, error)) {
      // An earlier run of this restore kept it and put the copy in its
      // place; no start of the till has opened it since, as a start hands
      // over while the restore marker is there. What is at the live name is
      // that copy, put back again below, or a journal that would be replayed
      // into it; what was kept is never written over.
      std::filesystem::remove(from, error);
      if (error) return std::unexpected(brevol_backup::error::io_err("removing " + from)(error));
      continue;
    }
    std::filesystem::rename(from, to, error);
    if (error) return std::unexpected(brevol_backup::error::io_err("keeping " + from + " as " + to)(error));
  }
  // The shop's sales: the owner's alone, as every file of ours.
  for (std::string_view suffix : {"", "-wal", "-journal", "-shm"})
    std::filesystem::permissions(kept.string() + std::string(suffix), std::filesystem::perms(0600), error);
  return {};
}

std::expected<void, Error> restore_data(const brevol_backup::layout::Layout& layout,
                                        const brevol_backup::store::Backup& backup,
                                        brevol_backup::instant::Instant began, RestoreProgress& progress) {
  auto files = files_under(backup, data_prefix);
  if (!files) return std::unexpected(files.error());
  const auto kept_database =
      layout.root() / ("brevol-offline.db.replaced-" + brevol_backup::instant::file_stamp(began));
  // The day's sales stay when the restored version can open the live
  // database; otherwise the copy goes back, and the live database and its
  // journal are kept aside (a journal left beside the copy would be replayed
  // into it).
  if (keeps_live_database(layout, backup)) {
    std::erase_if(*files, [&](const Saved& saved) {
      return std::ranges::find(backup.manifest.db.files, saved.entry->path) != backup.manifest.db.files.end();
    });
  } else if (backup.manifest.db.mode != brevol_backup::manifest::DbMode::None) {
    if (auto kept = keep_live_database(layout, kept_database); !kept) return kept;
  }
  // Also when an earlier run of this restore moved it and put the copy in place.
  std::error_code error;
  if (std::filesystem::exists(kept_database, error)) progress.database_kept_as = kept_database;
  for (const Saved& saved : *files) {
    const auto target = brevol_backup::copy::from_slash(layout.root(), saved.rest);
    const auto temporary = target.parent_path() / ("." + target.filename().string() + ".restoring");
    const auto source = brevol_backup::copy::from_slash(backup.dir, saved.entry->path);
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
                                          const brevol_backup::store::Backup& backup,
                                          brevol_backup::restore::Marker marker, RestoreProgress& progress) {
  using brevol_backup::restore::Phase;
  marker.phase = Phase::Started;
  if (auto written = write_marker(layout, marker); !written) return written;
  if (auto restored = restore_program(backup); !restored) return restored;
  progress.program_replaced = true;
  marker.phase = Phase::AsideDone;
  if (auto written = write_marker(layout, marker); !written) return written;
  if (auto restored = restore_data(layout, backup, marker.at, progress); !restored) return restored;
  marker.phase = Phase::DataDone;
  return write_marker(layout, marker);
}

}  // namespace brevol::recovery
