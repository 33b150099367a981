// Writes one complete install backup: checks the volume has room, copies the
// data tree and the given sources into a hidden ".incoming-" folder while
// hashing every file, writes the manifest last, moves the folder into place
// with one rename and deletes every other backup.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "copy.h"
#include "error.h"
#include "layout.h"
#include "manifest.h"

namespace brevol_backup::writer {

struct InstallerArchive {
  std::filesystem::path path{};
  manifest::InstallerSource source = manifest::InstallerSource::Download;
};

// What a backup saves besides the data tree; every part is optional.
struct Sources {
  std::optional<std::filesystem::path> install_dir{};  // saved as "install"
  std::optional<std::filesystem::path> webview_dir{};  // saved as "webview", without caches
  // Saved as data/brevol-offline.db in place of the live database files.
  std::optional<std::filesystem::path> db_snapshot{};
  std::optional<InstallerArchive> installer{};  // saved under "installer"
};

// Bytes free on the volume of a path.
using FreeSpaceProbe = std::function<std::expected<std::uint64_t, std::error_code>(const std::filesystem::path&)>;

// The volume's blocks available to an unprivileged user times its fragment size.
std::expected<std::uint64_t, std::error_code> statvfs_free_space(const std::filesystem::path& path);

struct BackupWriter {
  BackupWriter(layout::Layout layout, std::string version, manifest::Reason reason)
      : layout(std::move(layout)), version(std::move(version)), reason(reason) {}

  // Blocks the calling thread for the whole backup, which it makes under the
  // backup lock: a second writer, in this process or another, waits for it
  // up to `lock_wait` and then fails with "another backup is being written;
  // try again when it has finished". A failed write removes its incoming
  // folder.
  std::expected<manifest::Manifest, error::Error> write(const Sources& sources) const;

  // Leaves out the top-level "backups" and "recovery" folders and, when a
  // snapshot stands in for them, the live database files.
  static copy::CopyFilter data_filter(bool snapshot_given);

  layout::Layout layout;  // its root is also the data tree that is saved
  std::string version;
  manifest::Reason reason;
  FreeSpaceProbe free_space = statvfs_free_space;
  std::chrono::milliseconds lock_wait = std::chrono::seconds(30);

 private:
  std::expected<manifest::Manifest, error::Error> write_locked(const Sources& sources) const;
};

// "backup.lock" in the recovery folder, which the data tree leaves out and
// both programs already share: the flock every backup writer holds.
std::filesystem::path backup_lock_path(const layout::Layout& layout);

// Moves `incoming` to `target`, setting an existing target aside first and
// putting it back when the move fails. The aside folder is left for keep_only.
std::expected<void, error::Error> swap_in(const std::filesystem::path& incoming, const std::filesystem::path& target,
                                          const std::filesystem::path& aside);

// Waits out permission refusals for up to 5 seconds.
std::expected<void, std::error_code> rename_retrying(const std::filesystem::path& from,
                                                     const std::filesystem::path& to);

// Deletes every entry of the backups folder but `keep`; a folder's manifest
// goes first, so one whose removal stops half-way no longer counts as a
// backup. Never fails.
void keep_only(const std::filesystem::path& backups, const std::filesystem::path& keep);

}  // namespace brevol_backup::writer
