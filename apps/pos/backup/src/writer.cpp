/*
 * Builds one backup in a hidden incoming folder and then makes it the only one.
 * BackupWriter::write takes the flock at backup_lock_path. write_locked then sizes every source
 * with total_size and checks that size plus a fifth against the probed free space. It copies the
 * data tree, database snapshot, webview, install folder and installer while collecting their
 * FileEntry records, derives the database mode, flushes, writes the manifest, swaps the folder in
 * with swap_in and clears the rest with keep_only. The manifest is what makes a folder count as a
 * backup, so it is written only after every copy is on disk.
 */
#include "writer.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "file_ops.h"
#include "posix_file.h"

#ifndef BREVOL_RELEASE_BASE
#error "BREVOL_RELEASE_BASE (the release server's scheme and host) comes from the build"
#endif

namespace brevol_backup::writer {

using error::io_err;
using manifest::FileEntry;

namespace {

// The platform a backup was made on, as its manifest names it.
constexpr std::string_view platform_word = "linux";

// Matched only directly in the data root. Their order puts the database file first in the
// manifest's db.files, which is the entry the recovery program opens.
constexpr std::array<std::string_view, 3> database_files{"brevol-offline.db", "brevol-offline.db-wal",
                                                         "brevol-offline.db-shm"};

// Everything under the webview folder is kept except what copy::is_webview_cache reports.
// total_size uses the same filter, so the estimate matches what is copied.
copy::CopyFilter webview_filter() {
  return copy::CopyFilter{[](const std::filesystem::path& relative) { return !copy::is_webview_cache(relative); }};
}

// Uses stat, so a link is measured by the file it points to. A failure names the path in the
// error.
std::expected<std::uint64_t, error::Error> file_length(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(io_err("reading " + path.string())(posix::last_error()));
  return static_cast<std::uint64_t>(info.st_size);
}

// Clamps at the largest 64-bit value instead of wrapping. With a = max - 10 and b = 20 the result
// is max, so a huge total still fails the space check rather than turning small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Sums the same parts, with the same filters, that write_locked copies below, so the space check
// compares against what will be written. The first part whose size cannot be read fails the whole
// check.
std::expected<std::uint64_t, error::Error> total_size(const BackupWriter& writer, const Sources& sources) {
  std::uint64_t total = 0;
  const auto add = [&](std::expected<std::uint64_t, error::Error> size) -> std::expected<void, error::Error> {
    if (!size) return std::unexpected(size.error());
    total = saturating_add(total, *size);
    return {};
  };
  if (auto added =
          add(copy::dir_size(writer.layout.root(), BackupWriter::data_filter(sources.db_snapshot.has_value())));
      !added)
    return std::unexpected(added.error());
  if (sources.webview_dir) {
    if (auto added = add(copy::dir_size(*sources.webview_dir, webview_filter())); !added)
      return std::unexpected(added.error());
  }
  if (sources.install_dir) {
    if (auto added = add(copy::dir_size(*sources.install_dir, copy::CopyFilter::all())); !added)
      return std::unexpected(added.error());
  }
  if (sources.db_snapshot) {
    if (auto added = add(file_length(*sources.db_snapshot)); !added) return std::unexpected(added.error());
  }
  if (sources.installer) {
    if (auto added = add(file_length(sources.installer->path)); !added) return std::unexpected(added.error());
  }
  return total;
}

// Exact match on the slash-separated relative path, e.g. "data/brevol-offline.db-wal". A database
// file the filter left out, or that did not exist, is simply absent.
bool lists(const std::vector<FileEntry>& files, std::string_view path) {
  return std::any_of(files.begin(), files.end(), [&](const FileEntry& file) { return file.path == path; });
}

// Takes either one FileEntry from copy_file or a sequence of them from copy_tree, moving the
// entries onto the end. An error is passed on and files is left as it was.
template <class T>
std::expected<void, error::Error> append(std::vector<FileEntry>& files, std::expected<T, error::Error> more) {
  if (!more) return std::unexpected(more.error());
  if constexpr (std::is_same_v<T, FileEntry>) {
    files.push_back(std::move(*more));
  } else {
    files.insert(files.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
  }
  return {};
}

constexpr std::string_view another_backup = "another backup is being written; try again when it has finished";

// Deletes the folder when it goes out of scope, unless it was moved into place.
class RemovedUnlessMoved {
 public:
  explicit RemovedUnlessMoved(std::filesystem::path path) : path_(std::move(path)) {}
  // Not copyable, so only one guard ever owns the deletion of the folder.
  RemovedUnlessMoved(const RemovedUnlessMoved&) = delete;
  RemovedUnlessMoved& operator=(const RemovedUnlessMoved&) = delete;
  // A remove_tree failure is ignored, since a destructor has no way to report it.
  ~RemovedUnlessMoved() {
    if (!moved_) (void)copy::remove_tree(path_);
  }
  void moved() { moved_ = true; }

 private:
  std::filesystem::path path_;
  bool moved_ = false;
};

}  // namespace

std::filesystem::path backup_lock_path(const layout::Layout& layout) {
  return layout.recovery_dir() / "backup.lock";
}

// Example: 1,000,000 available blocks of 4,096 bytes give 4,096,000,000 bytes.
std::expected<std::uint64_t, std::error_code> statvfs_free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(posix::last_error());
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

// Paths are relative to the data root, and an empty path passes. Only the first component is
// tested, so "recovery/x" and "backups/y" are excluded whole. A database file is excluded only
// when it sits directly in the root, so "sub/brevol-offline.db" is still copied.
copy::CopyFilter BackupWriter::data_filter(bool snapshot_given) {
  return copy::CopyFilter{[snapshot_given](const std::filesystem::path& relative) {
    const auto first = relative.begin();
    if (first == relative.end()) return true;
    if (first->native() == "recovery" || first->native() == "backups") return false;
    if (snapshot_given && std::next(first) == relative.end() &&
        std::find(database_files.begin(), database_files.end(), first->native()) != database_files.end())
      return false;
    return true;
  }};
}

std::expected<manifest::Manifest, error::Error> BackupWriter::write(const Sources& sources) const {
  // The recovery program writes backups too. Two writers at once could each
  // delete the other's backup in keep_only, or leave a half-copied one as the
  // newest, so the whole write is one writer's.
  const auto lock_path = backup_lock_path(layout);
  // The lock file lives in the recovery folder, which may not exist yet in a fresh data root.
  if (auto made = posix::make_dirs(lock_path.parent_path()); !made)
    return std::unexpected(io_err("creating the recovery folder")(made.error()));
  auto lock = posix::open_regular(lock_path, O_RDWR | O_CREAT, 0600);
  if (!lock) return std::unexpected(io_err("opening the backup lock")(lock.error()));
  // The lock stays held while write_locked runs, since lock is still in scope. A wait past
  // lock_wait gives the plain message instead of an I/O error.
  if (auto locked = posix::lock_exclusive(*lock, std::chrono::steady_clock::now() + lock_wait); !locked) {
    if (locked.error() == std::errc::timed_out)
      return std::unexpected(error::Error::Message{std::string(another_backup)});
    return std::unexpected(io_err("locking the backups")(locked.error()));
  }
  return write_locked(sources);
}

std::expected<manifest::Manifest, error::Error> BackupWriter::write_locked(const Sources& sources) const {
  const auto started = std::chrono::steady_clock::now();
  const bool snapshot_given = sources.db_snapshot.has_value();

  // Sizes are summed before any folder is created, so a volume without room fails with nothing
  // left behind.
  auto total = total_size(*this, sources);
  if (!total) return std::unexpected(total.error());
  // A margin of 20 percent.
  const std::uint64_t needed = saturating_add(*total, *total / 5);

  const auto backups = layout.root() / "backups";
  if (auto made = posix::make_dirs(backups); !made)
    return std::unexpected(io_err("creating the backups folder")(made.error()));
  // Open before the first copy, so that the flush below hears of a failed
  // write-back of any of them.
  auto backups_dir = posix::open(backups, O_RDONLY | O_DIRECTORY);
  if (!backups_dir) return std::unexpected(io_err("opening " + backups.string())(backups_dir.error()));
  auto free = free_space(backups);
  if (!free) return std::unexpected(io_err("reading the free space")(free.error()));
  if (needed > *free) return std::unexpected(error::Error::NoSpace{needed, *free});

  // A leftover incoming folder of this version, from a run that stopped, is removed first so its
  // files cannot mix into this copy.
  const auto incoming = layout.incoming_dir(version);
  if (auto removed = copy::remove_tree(incoming); !removed) return std::unexpected(removed.error());
  // Whatever fails from here on, a half-written copy must not stay on the
  // volume that also holds the live database.
  RemovedUnlessMoved incoming_guard{incoming};
  if (auto made = posix::make_dirs(incoming); !made)
    return std::unexpected(io_err("creating " + incoming.string())(made.error()));

  // Collects every copied file with its digest, in copy order. The manifest lists exactly these.
  std::vector<FileEntry> files;
  if (auto copied =
          append(files, copy::copy_tree(layout.root(), incoming / "data", incoming, data_filter(snapshot_given)));
      !copied)
    return std::unexpected(copied.error());
  // The snapshot is written under the live database's name after the data tree, whose filter left
  // the live database files out.
  if (snapshot_given) {
    if (auto copied =
            append(files, copy::copy_file(*sources.db_snapshot, incoming / "data" / "brevol-offline.db", incoming));
        !copied)
      return std::unexpected(copied.error());
  }

  manifest::DbInfo db;
  for (const auto name : database_files) {
    const auto path = fmt::format("data/{}", name);
    if (lists(files, path)) db.files.push_back(path);
  }
  // E.g. a snapshot gives VacuumInto with db.files ["data/brevol-offline.db"]. No snapshot but a
  // live database gives ClosedCopy with whichever of the three files existed. No database file at
  // all gives None.
  db.mode = db.files.empty() ? manifest::DbMode::None
            : snapshot_given ? manifest::DbMode::VacuumInto
                             : manifest::DbMode::ClosedCopy;

  if (sources.webview_dir) {
    if (auto copied =
            append(files, copy::copy_tree(*sources.webview_dir, incoming / "webview", incoming, webview_filter()));
        !copied)
      return std::unexpected(copied.error());
  }
  if (sources.install_dir) {
    if (auto copied = append(
            files, copy::copy_tree(*sources.install_dir, incoming / "install", incoming, copy::CopyFilter::all()));
        !copied)
      return std::unexpected(copied.error());
  }

  manifest::InstallerInfo installer;
  // The download address is recorded for every backup, even one that saves its own installer.
  installer.url = fmt::format("{}/pos/{}/Brevol.app.tar.gz", BREVOL_RELEASE_BASE, version);
  if (sources.installer) {
    const auto& archive = sources.installer->path;
    // A path with no file name part, such as one ending in a slash, is saved as
    // "installer/installer".
    const auto name = archive.has_filename() ? archive.filename() : std::filesystem::path("installer");
    auto entry = copy::copy_file(archive, incoming / "installer" / name, incoming);
    if (!entry) return std::unexpected(entry.error());
    installer.source = sources.installer->source;
    installer.path = entry->path;
    installer.sha256 = entry->sha256;
    files.push_back(std::move(*entry));
  } else {
    installer.source = manifest::InstallerSource::Missing;
  }

  manifest::Manifest written;
  written.schema = 1;
  written.version = version;
  written.created_at = std::chrono::system_clock::now();
  written.reason = reason;
  written.platform = platform_word;
  // Set only when an install folder was saved. Without it the recovery program has no program
  // folder to start.
  if (sources.install_dir) written.install_dir = sources.install_dir->string();
  written.db = std::move(db);
  written.installer = std::move(installer);
  written.files = std::move(files);

  // Every copy is on disk before the manifest makes the backup count, and
  // the manifest's own entry before older backups are let go. The flush is
  // most of the time a large backup takes, so it counts in its duration.
  if (auto flushed = copy::flush_file_system(*backups_dir, incoming); !flushed) return std::unexpected(flushed.error());
  // Measured after the flush and before the manifest is written, so it includes the flush but not
  // the manifest's own write.
  written.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  if (auto saved = written.write(incoming); !saved) return std::unexpected(saved.error());
  // Makes the manifest's folder entry durable before the rename below publishes the folder.
  copy::sync_dir(incoming);
  const auto target = layout.backup_dir(version);
  // Until this rename the backup sits under its hidden incoming name, which store::current skips.
  // A stop before here leaves the previous backup as the newest.
  if (auto swapped = swap_in(incoming, target, layout.replaced_dir(version)); !swapped)
    return std::unexpected(swapped.error());
  // Marked only after the rename succeeded, so every earlier return lets incoming_guard delete the
  // half-built folder.
  incoming_guard.moved();
  copy::sync_dir(backups);
  // Runs after the new backup and its folder entry are on disk, so a stop during the clean-up
  // still leaves the new backup in place.
  keep_only(backups, target);
  return written;
}

std::expected<void, std::error_code> rename_retrying(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
  // The five-second deadline is fixed here, not taken from the writer's lock_wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  return copy::retry_denied(deadline, [&]() -> std::expected<void, std::error_code> {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return std::unexpected(posix::last_error());
  });
}

std::expected<void, error::Error> swap_in(const std::filesystem::path& incoming, const std::filesystem::path& target,
                                          const std::filesystem::path& aside) {
  std::optional<std::filesystem::path> set_aside;
  struct stat info {};
  // stat follows links and succeeds for any existing entry at target, folder or not.
  if (::stat(target.c_str(), &info) == 0) {
    auto aside_name = aside;
    // A leftover aside folder is cleared first. When it cannot be removed, the process id is
    // appended (aside X in process 4123 becomes X-4123), so the rename does not collide with it.
    if (!copy::remove_tree(aside))
      aside_name = aside.parent_path() / fmt::format("{}-{}", aside.filename().string(), ::getpid());
    if (auto moved = rename_retrying(target, aside_name); !moved)
      return std::unexpected(io_err("setting the earlier backup of this version aside")(moved.error()));
    set_aside = std::move(aside_name);
  }
  if (auto moved = rename_retrying(incoming, target); !moved) {
    // The put-back's own failure is ignored. The error reported is the failed move of incoming.
    if (set_aside) (void)rename_retrying(*set_aside, target);
    return std::unexpected(io_err("moving the backup into " + target.string())(moved.error()));
  }
  return {};
}

void keep_only(const std::filesystem::path& backups, const std::filesystem::path& keep) {
  std::error_code code;
  std::filesystem::directory_iterator entries{backups, code};
  // Stops at the first iteration error. A backups folder that cannot be opened is left untouched.
  for (const std::filesystem::directory_iterator end; !code && entries != end; entries.increment(code)) {
    const auto& path = entries->path();
    if (path == keep) continue;
    std::error_code ignored;
    // Not through a link: deleting a manifest there would reach outside "backups".
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored))) {
      std::filesystem::remove(path / "manifest.json", ignored);
      std::filesystem::remove_all(path, ignored);
    } else {
      // Plain files and links, including a link to a folder, are removed as entries themselves.
      std::filesystem::remove(path, ignored);
    }
  }
}

}  // namespace brevol_backup::writer
