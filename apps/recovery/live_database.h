// Whether a restore keeps the till's live offline database instead of
// putting back the copy taken at the install. Every sale, invoice number and
// unsent request written since the install lives only in the live database,
// so it is kept whenever the version being restored can open it: when its
// migration history (each applied version, whether it succeeded, and the
// script's checksum) is the same as the copy's. A newer version that
// migrated the database, or one whose migration failed, leaves a history the
// older version would refuse; then the copy goes back. Anything that cannot
// be read counts as a difference, so a doubt restores the copy.
#pragma once

#include "layout.h"
#include "store.h"

namespace brevol::recovery {

bool keeps_live_database(const brevol_backup::layout::Layout& layout, const brevol_backup::store::Backup& backup);

}  // namespace brevol::recovery
