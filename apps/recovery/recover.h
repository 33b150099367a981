// The hand-over: one restore at a time (the restore lock is held throughout);
// once the till has ended, the newest install backup is restored, the result
// is recorded for the till (a revert record for a revert staff asked for,
// otherwise an outcome for the version that will run, and the failed version
// skipped), the restore marker is removed and the till is started again.
// A restore that fails is recorded as an outcome that was not restored, but
// the failed version is not started again as if restored: the pending
// install and the marker stay, so the guard still acts at the next start,
// which tries the restore again. Only a revert that changed nothing starts
// the till after a failure, since the version in place came up before. A
// restore marker already there means a restore cut short: it is finished as
// what its marker says it was (a revert stays a revert, with its record),
// whatever reason the command gives. A restore lock that cannot be taken
// for another reason than a restore holding it restores nothing, and starts
// the till only where a restore that changed nothing would. What goes wrong
// is also written to the guard's log in the recovery folder.
#pragma once

#include <chrono>

#include "command_line.h"
#include "layout.h"

namespace brevol::recovery {

inline constexpr std::chrono::seconds till_end_limit{30};
inline constexpr std::chrono::seconds restore_lock_wait{5};

// The process's exit status: 0 restored, 1 not.
int recover(const brevol_backup::layout::Layout& layout, const RestoreCommand& command);

}  // namespace brevol::recovery
