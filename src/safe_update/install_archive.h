// The install of a verified update archive: its tree is unpacked into the
// install folder's hidden sibling, checked to hold the host program, flushed
// to disk and exchanged with the install folder; the old tree is kept
// at ".<name>.replaced" until the new version has come up. A leftover
// sibling from an earlier install is cleared or set aside first. Any failure
// before the exchange leaves the install folder untouched and removes the
// sibling; so does a failed exchange, unless putting the old tree back failed
// as well (then nothing more is touched). Blocking; run on the blocking pool.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace brevol::safe_update {

struct InstallError {
  std::string text;
  bool folder_intact = true;  // the old program is still in place
  const std::string& display() const { return text; }
};

std::expected<void, InstallError> install_archive(const std::filesystem::path& folder,
                                                 std::span<const std::byte> archive);

}  // namespace brevol::safe_update
