#include "recover.h"

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "records.h"
#include "restore_backup.h"
#include "safe_update/guard_log.h"
#include "start_host.h"
#include "state.h"
#include "store.h"
#include "wait_exit.h"

namespace brevol::recovery {

namespace {

using brevol_backup::failure::FailureCode;
using brevol_backup::state::UpdateState;

// Who asked, for a revert staff asked for at the till.
constexpr std::string_view revert_by = "till";

// Also into the guard's log beside this program: the till shows nothing of
// a restore that failed before it could start again, so that log is where
// staff and support find why.
void say(const brevol_backup::layout::Layout& layout, log::Level level, const std::string& text) {
  const std::string line = "brevol-recovery: " + text;
  std::fprintf(stderr, "%s\n", line.c_str());
  safe_update::guard::append_guard_line(layout.recovery_dir() / "guard.log", level, line,
                                        std::chrono::system_clock::now());
}

// The restore a marker left names what it was doing; a marker too old to say
// it, or one that cannot be read, leaves the command as given.
struct Resumed {
  RestoreCommand command;
  std::optional<std::string> by;
  brevol_backup::instant::Instant began;
};

std::optional<Resumed> resumed_restore(const brevol_backup::layout::Layout& layout, const RestoreCommand& command) {
  using brevol_backup::restore::MarkerRead;
  const auto read = brevol_backup::restore::read_marker(layout);
  if (std::holds_alternative<MarkerRead::Missing>(read.value)) return std::nullopt;
  Resumed resumed{command, std::nullopt, std::chrono::system_clock::now()};
  if (const auto* present = std::get_if<MarkerRead::Present>(&read.value)) {
    const auto& marker = present->marker;
    resumed.began = marker.at;
    resumed.by = marker.by;
    if (marker.reason) {
      resumed.command.reason = *marker.reason;
      resumed.command.detail = marker.detail;
    }
  }
  return resumed;
}

// The version a failed hand-over was about: the pending install's target,
// else the version that last came up.
std::optional<std::string> version_in_question(const UpdateState& state) {
  if (state.pending) return state.pending->target;
  if (state.came_up) return state.came_up->version;
  return std::nullopt;
}

struct Result {
  std::optional<std::string> running_next;  // the version the till will start as
  std::optional<std::string> error;         // why nothing, or not all, was restored
};

// Whether the till may start again after this restore: the backup's
// program and data are all in place, or a revert staff asked for changed
// nothing and the version that came up still runs. Otherwise the version in
// place is the one that failed, or a program without its data: starting it
// would only hand over again at once, so the pending install and the marker
// stay, and the next start of the till comes back here.
// A resumed restore may have exchanged the program in its first run, so
// only a revert that began now can have changed nothing.
bool till_may_start(const RestoreCommand& command, const Result& result, const RestoreProgress& progress,
                    bool resumed) {
  if (!result.error) return true;
  return command.reason == FailureCode::Revert && !progress.program_replaced && !resumed;
}

void record(const brevol_backup::layout::Layout& layout, const RestoreCommand& command,
            const std::optional<std::string>& by, const std::optional<brevol_backup::store::Backup>& backup,
            const Result& result, const RestoreProgress& progress, bool till_starts) {
  const auto now = std::chrono::system_clock::now();
  const UpdateState before = brevol_backup::state::read(layout);
  const auto failed_version = version_in_question(before);
  const bool restored = !result.error;
  auto written = brevol_backup::state::update(layout, [&](UpdateState& state) {
    if (till_starts) brevol_backup::state::remove_pending(state);
    if (restored) {
      state.last_restored = brevol_backup::state::LastRestored{backup->manifest.version, backup->manifest.created_at};
      // Only a failed run of a restore records that nothing was restored,
      // and this run has now done what that one could not (most often, it
      // is this restore's own first run, resumed). Left, the till would
      // show that failure beside what was done.
      if (state.outcome && !state.outcome->restored) state.outcome.reset();
    }
    if (command.reason == FailureCode::Revert && restored) {
      // The till that asked noted itself as come up as it handed over (which
      // ends an install of it still pending), so the version in question is
      // the one that ran. Named also when it is the one restored, as after a
      // failed install whose backup took the earlier one's place.
      std::optional<std::string> database_kept_as;
      if (progress.database_kept_as) database_kept_as = progress.database_kept_as->string();
      state.revert = brevol_backup::state::RevertRecord{by.value_or(std::string(revert_by)), std::nullopt,
                                                        failed_version, backup->manifest.version, now,
                                                        database_kept_as};
    } else if (result.running_next) {
      state.outcome = brevol_backup::state::Outcome{*result.running_next,
                                                    std::string(brevol_backup::failure::as_str(command.reason)),
                                                    restored ? command.detail : result.error, restored, now};
    }
  });
  if (!written) say(layout, log::Level::error, "could not record the result: " + written.error().display());
  if (command.reason != FailureCode::Revert && restored && failed_version &&
      *failed_version != backup->manifest.version)
    if (auto skipped = write_skip_file(layout, *failed_version); !skipped)
      say(layout, log::Level::error, "could not note the failed version: " + skipped.error().display());
}

void start_till(const brevol_backup::layout::Layout& layout, const brevol_backup::store::Backup& backup) {
  if (!backup.manifest.install_dir) return;
  if (auto started = start_host(*backup.manifest.install_dir); !started)
    say(layout, log::Level::error, "could not start the till: " + started.error());
}

// The restore lock could not be taken, and not because another restore
// holds it (that one starts the till when it is done): nothing was
// restored. The program in place is whole, so the till starts again once it
// has ended when a restore that failed without changing anything would start
// it; a failed version, or a restore cut short, would only hand over again.
void start_untouched_till(const brevol_backup::layout::Layout& layout, const RestoreCommand& given,
                          const std::string& why) {
  const bool resumed = resumed_restore(layout, given).has_value();
  if (!till_may_start(given, Result{.running_next = std::nullopt, .error = why}, RestoreProgress{}, resumed)) return;
  if (auto ended = wait_for_exit(given.wait_pid, till_end_limit); !ended) {
    say(layout, log::Level::error, ended.error());
    return;
  }
  if (auto found = brevol_backup::store::current(layout); found && *found) start_till(layout, **found);
}

}  // namespace

int recover(const brevol_backup::layout::Layout& layout, const RestoreCommand& given) {
  // Held until this program ends. A start of the till holds it only for a
  // moment, so a short wait tells that apart from another restore.
  auto lock = brevol_backup::restore::take_lock(layout, std::chrono::steady_clock::now() + restore_lock_wait);
  if (!lock && lock.error() == std::errc::timed_out) {
    say(layout, log::Level::error, "another restore is running; nothing was restored");
    return 1;
  }
  if (!lock) {
    const std::string why = "cannot take the restore lock: " + lock.error().message();
    say(layout, log::Level::error, why + "; nothing was restored");
    start_untouched_till(layout, given, why);
    return 1;
  }
  if (auto ended = wait_for_exit(given.wait_pid, till_end_limit); !ended) {
    say(layout, log::Level::error, ended.error() + "; nothing was restored");
    return 1;
  }
  const auto resumed = resumed_restore(layout, given);
  const RestoreCommand& command = resumed ? resumed->command : given;
  const std::optional<std::string> by =
      resumed ? resumed->by
              : (command.reason == FailureCode::Revert ? std::optional<std::string>(revert_by) : std::nullopt);
  if (resumed)
    say(layout, log::Level::warn,
        fmt::format("resuming a restore that stopped before it finished ({})",
                    brevol_backup::failure::as_str(command.reason)));

  Result result;
  result.running_next = version_in_question(brevol_backup::state::read(layout));
  auto found = brevol_backup::store::current(layout);
  std::optional<brevol_backup::store::Backup> backup;
  RestoreProgress progress;
  if (!found) {
    result.error = found.error().display();
  } else if (!*found) {
    result.error = brevol_backup::error::Error(brevol_backup::error::Error::NoBackup{}).display();
  } else {
    backup = **found;
    auto seq = next_seq(layout);
    const brevol_backup::restore::Marker marker{
        .version = backup->manifest.version,
        .by = by,
        .phase = brevol_backup::restore::Phase::Started,
        .seq = seq.value_or(0),
        .at = resumed ? resumed->began : brevol_backup::instant::Instant(std::chrono::system_clock::now()),
        .reason = command.reason,
        .detail = command.detail};
    auto restored = seq ? restore_backup(layout, *backup, marker, progress) : std::unexpected(seq.error());
    if (progress.program_replaced) result.running_next = backup->manifest.version;
    if (!restored) result.error = restored.error().display();
  }
  if (progress.database_kept_as)
    say(layout, log::Level::warn,
        "the till database was put back to the copy taken at the install; the one it replaced, with the sales "
        "made since, is kept as " + progress.database_kept_as->string());
  const bool till_starts = till_may_start(command, result, progress, resumed.has_value());
  if (result.error)
    say(layout, log::Level::error,
        "the restore failed: " + *result.error +
            (till_starts ? "" : "; the till is not started, and its next start tries the restore again"));
  record(layout, command, by, backup, result, progress, till_starts);
  if (!till_starts) return 1;
  if (auto finished = brevol_backup::restore::finish_restore(layout); !finished)
    say(layout, log::Level::error, finished.error().display());
  if (backup) start_till(layout, *backup);
  return result.error ? 1 : 0;
}

}  // namespace brevol::recovery
