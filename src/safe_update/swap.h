// Putting a prepared tree in the place of an install folder in one step. The
// tree is built in a hidden sibling (same file system, so a rename can move
// it), then the two folders are exchanged with renameat2(RENAME_EXCHANGE).
// Where the file system cannot exchange, two renames do it, the first undone
// when the second fails. Either way a failure leaves the install folder as it
// was, and a success leaves the old tree at the sibling's name.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brevol::safe_update {

struct SwapError {
  std::string text;
  // False only when putting the old tree back failed too: then the install
  // folder's name is empty and the old tree lies at the name the text gives.
  bool folder_intact = true;
  const std::string& display() const { return text; }
};

// ".<name>.incoming" beside the folder.
std::filesystem::path staging_for(const std::filesystem::path& folder);

// ".<name>.replaced" beside the folder: the program an install replaced,
// kept until the new version has come up, so that going back never depends
// on the backup's copy alone.
std::filesystem::path replaced_for(const std::filesystem::path& folder);

std::expected<void, SwapError> exchange_folders(const std::filesystem::path& staging,
                                                const std::filesystem::path& folder);

// The fallback of exchange_folders, on its own so that it can be tested on
// any file system.
std::expected<void, SwapError> exchange_by_renames(const std::filesystem::path& staging,
                                                   const std::filesystem::path& folder);

}  // namespace brevol::safe_update
