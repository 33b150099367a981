// Putting an install backup back: the program folder is rebuilt beside the
// install folder from the backup's "install" files (or, when those cannot be
// used, from the program the install replaced, if it is still kept beside
// the install folder) and exchanged with it in one step; the tree that
// failed is then removed, whatever its folders' modes. Then each data file is
// put back in place by a rename. Every file
// is checked against its manifest digest as it is copied, and keeps the
// permission bits it was saved with. The restore marker records each phase,
// so a restore cut short is resumed at the next start.
#pragma once

#include <cstdint>
#include <expected>

#include "error.h"
#include "layout.h"
#include "store.h"

namespace brevol::recovery {

struct RestoreProgress {
  bool program_replaced = false;  // the install folder now holds the backup's program
};

std::expected<void, brevol_backup::error::Error> restore_backup(const brevol_backup::layout::Layout& layout,
                                                                const brevol_backup::store::Backup& backup,
                                                                std::uint64_t seq, RestoreProgress& progress);

}  // namespace brevol::recovery
