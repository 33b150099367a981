// Unpacking an update archive (a gzip-compressed tar) into an empty folder.
// Only regular files and folders are taken; a link, a hard link, a device, a
// pipe, an absolute path or a ".." part refuses the whole archive, so nothing
// it holds can reach outside the folder. Permission bits follow the archive
// under the process's umask, as an unprivileged tar would extract them,
// except that folders always keep owner read, write and search, so the tree
// can be removed again; owners, set-id bits, ACLs and extended attributes are
// never restored. Names are taken as the bytes the archive holds, whatever
// the process's locale.
// Blocking; run on the blocking pool.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace brevol::safe_update {

struct ExtractError {
  std::string text;
  const std::string& display() const { return text; }
};

// On failure the folder may hold part of the archive; the caller removes it.
std::expected<void, ExtractError> extract_archive(std::span<const std::byte> archive,
                                                  const std::filesystem::path& into);

}  // namespace brevol::safe_update
