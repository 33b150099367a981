// The copy engine of the backup writer: an ordered walk over a tree that
// skips links and special files, and a file copy that computes the SHA-256
// digest in the same pass and is on disk before it counts.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "manifest.h"

namespace brevol_backup::copy {

// Whether an entry, given by its path relative to the walked root, takes part;
// a folder that does not is never entered.
class CopyFilter {
 public:
  explicit CopyFilter(std::function<bool(const std::filesystem::path&)> accepts) : accepts_(std::move(accepts)) {}
  static CopyFilter all();
  bool operator()(const std::filesystem::path& relative) const { return accepts_(relative); }

 private:
  std::function<bool(const std::filesystem::path&)> accepts_;
};

// Called for each regular file with its full path, its path relative to the
// root, and its own metadata (links are never followed).
using Visitor = std::function<std::expected<void, error::Error>(
    const std::filesystem::path& full, const std::filesystem::path& relative, const struct stat& metadata)>;

// Entries in the byte order of their names, folders where their name falls.
// A folder that is not there is walked as empty.
std::expected<void, error::Error> walk(const std::filesystem::path& root, const std::filesystem::path& start,
                                       const CopyFilter& filter, const Visitor& visit);

// Copies every file the walk finds, in walk order in the answer; a large
// tree is copied on a few threads at once. The first failure in walk order
// is the answer.
std::expected<std::vector<manifest::FileEntry>, error::Error> copy_tree(const std::filesystem::path& source_root,
                                                                        const std::filesystem::path& destination_root,
                                                                        const std::filesystem::path& backup_folder,
                                                                        const CopyFilter& filter);

std::expected<std::uint64_t, error::Error> dir_size(const std::filesystem::path& root, const CopyFilter& filter);

// The copy keeps the source's permission bits, so a restored program still
// runs; the entry's path is relative to the backup folder. The copy's
// write-back to disk is started but not waited for: the writer flushes the
// whole backup once (flush_file_system).
// A source that is not a regular file (a link is not followed) fails with
// "opening" and the refusal not_regular; copy_tree skips such a file.
std::expected<manifest::FileEntry, error::Error> copy_file(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination,
                                                           const std::filesystem::path& backup_folder);

// The path after `base`, its parts joined with "/" (the whole path when it
// does not start with `base`).
std::string relative_slash(const std::filesystem::path& path, const std::filesystem::path& base);

// The opposite: `relative`'s "/"-separated parts joined onto `base`, empty
// parts skipped.
std::filesystem::path from_slash(const std::filesystem::path& base, std::string_view relative);

// Whether any part of the path names one of the web view's cache folders.
bool is_webview_cache(const std::filesystem::path& relative);

}  // namespace brevol_backup::copy
