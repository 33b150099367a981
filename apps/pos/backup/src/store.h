// Finding the newest valid install backup, and checking whether the installed
// program is still the one a backup saved.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "error.h"
#include "layout.h"
#include "manifest.h"

namespace brevol_backup::store {

struct Backup {
  std::filesystem::path dir;
  manifest::Manifest manifest;
};

// The folder under "backups" whose manifest reads and has the latest
// createdAt (the first listed on a tie). Hidden folders do not count, except
// an earlier backup set aside by an interrupted swap (".replaced-").
std::expected<std::optional<Backup>, error::Error> current(const layout::Layout& layout);

// Whether every file the backup saved under "install/" is still the same, by
// size and digest, at the manifest's install folder. Any problem answers no.
bool program_matches(const manifest::Manifest& manifest);

}  // namespace brevol_backup::store
