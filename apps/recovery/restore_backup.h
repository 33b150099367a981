// Putting an install backup back: the program folder is rebuilt beside the
// install folder from the backup's "install" files (or, when those cannot be
// used, from the program the install replaced, if it is still kept beside
// the install folder) and exchanged with it in one step; the tree that
// failed is then removed, whatever its folders' modes. Then each data file is
// put back in place by a rename. Every file
// is checked against its manifest digest as it is copied, and keeps the
// permission bits it was saved with. A live database that the copy replaces
// is kept beside it, with its journal, under the time the restore began. The
// restore marker records each phase, so a restore cut short is resumed at the
// next start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "error.h"
#include "layout.h"
#include "restore.h"
#include "store.h"

namespace brevol::recovery {

struct RestoreProgress {
  bool program_replaced = false;  // the install folder now holds the backup's program
  // Where the live database went when the copy taken at the install took its
  // place; none when the live database stayed.
  std::optional<std::filesystem::path> database_kept_as;
};

// `marker` names the backup's version and says who asked, why and since
// when; its phase is set here. A resumed restore passes the time its first run began, so that what
// that run moved aside is found again under the same name.
std::expected<void, brevol_backup::error::Error> restore_backup(const brevol_backup::layout::Layout& layout,
                                                                const brevol_backup::store::Backup& backup,
                                                                brevol_backup::restore::Marker marker,
                                                                RestoreProgress& progress);

}  // namespace brevol::recovery
