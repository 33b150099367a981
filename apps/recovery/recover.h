// The hand-over: once the till has ended, the newest install backup is
// restored, the result is recorded for the till (a revert record for a
// revert staff asked for, otherwise an outcome for the version that will
// run, and the failed version skipped), the restore marker is removed and
// the till is started again. A restore that fails is recorded too and the
// till started all the same: a till that keeps handing over to a restore
// that cannot succeed would never run again.
#pragma once

#include <chrono>

#include "command_line.h"
#include "layout.h"

namespace brevol::recovery {

inline constexpr std::chrono::seconds till_end_limit{30};

// The process's exit status: 0 restored, 1 not.
int recover(const brevol_backup::layout::Layout& layout, const RestoreCommand& command);

}  // namespace brevol::recovery
