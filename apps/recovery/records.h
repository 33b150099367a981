// What the recovery program writes into the files it shares with the till:
// the restore marker while a restore runs, the update state file's records
// that only this program sets, and the skipped-version file. The state file
// is changed only through the backup library's locked update.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "error.h"
#include "layout.h"
#include "restore.h"

namespace brevol::recovery {

// A sequence number from the update state file's counter, taken by a locked
// write that changes nothing else.
std::expected<std::uint64_t, brevol_backup::error::Error> next_seq(const brevol_backup::layout::Layout& layout);

// Replaces "restore-journal.json" whole (temporary file, flush, rename).
std::expected<void, brevol_backup::error::Error> write_marker(const brevol_backup::layout::Layout& layout,
                                                              const brevol_backup::restore::Marker& marker);

// {"version": "..."}: the version that failed here and is not offered again.
std::expected<void, brevol_backup::error::Error> write_skip_file(const brevol_backup::layout::Layout& layout,
                                                                 const std::string& version);

}  // namespace brevol::recovery
