/*
 * Finds the newest backup and checks whether the installed program still matches one. `current`
 * scans the backups folder under the layout root for folders whose manifest reads, and keeps the
 * one created latest. `program_matches` hashes each "install/" file a manifest lists under its
 * install folder and compares size and SHA-256. abandon_pending uses both to tell a finished
 * install from one that stopped half way.
 */
#include "store.h"

#include <string>
#include <string_view>

#include "copy.h"
#include "hash.h"
#include "posix_file.h"

namespace brevol_backup::store {

std::expected<std::optional<Backup>, error::Error> current(const layout::Layout& layout) {
  const auto listing_failed = error::io_err("listing the backups folder");
  std::error_code code;
  std::filesystem::directory_iterator entries{layout.root() / "backups", code};
  // A missing backups folder means there is no backup, not an error.
  if (code == std::errc::no_such_file_or_directory) return std::nullopt;
  if (code) return std::unexpected(listing_failed(code));

  std::optional<Backup> newest;
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(code)) {
    const auto& dir = entries->path();
    const auto name = posix::lossy_text(dir.filename().native());
    // Hidden names are skipped, except those starting ".replaced-".
    if (name.starts_with('.') && !name.starts_with(".replaced-")) continue;
    std::error_code kind;
    // Entries that are not folders, or whose kind cannot be read, are skipped.
    if (!std::filesystem::is_directory(dir, kind)) continue;
    auto manifest = manifest::Manifest::read(dir);
    if (!manifest) continue;
    // The comparison is strict, so on equal creation times the first folder listed is kept.
    if (!newest || manifest->created_at > newest->manifest.created_at) newest = Backup{dir, std::move(*manifest)};
  }
  // A failed step of the listing ends the loop, and it is reported here as an error.
  if (code) return std::unexpected(listing_failed(code));
  return newest;
}

bool program_matches(const manifest::Manifest& manifest) {
  if (!manifest.install_dir) return false;
  constexpr std::string_view prefix = "install/";
  bool any = false;
  for (const auto& file : manifest.files) {
    if (!file.path.starts_with(prefix)) continue;
    any = true;
    // For example, "install/bin/pos" is looked for as "bin/pos" inside the install folder.
    const auto installed = copy::from_slash(*manifest.install_dir, std::string_view(file.path).substr(prefix.size()));
    auto hashed = copy::hash_file(installed);
    if (!hashed || hashed->size != file.size || hashed->sha256 != file.sha256) return false;
  }
  // False when the manifest lists no "install/" files, so an empty list never counts as a match.
  return any;
}

}  // namespace brevol_backup::store
