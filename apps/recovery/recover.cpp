#include "recover.h"

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "records.h"
#include "restore_backup.h"
#include "start_host.h"
#include "state.h"
#include "store.h"
#include "wait_exit.h"

namespace brevol::recovery {

namespace {

using brevol_backup::failure::FailureCode;
using brevol_backup::state::UpdateState;

void say(const std::string& text) { std::fprintf(stderr, "brevol-recovery: %s\n", text.c_str()); }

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
bool till_may_start(const RestoreCommand& command, const Result& result, const RestoreProgress& progress) {
  if (!result.error) return true;
  return command.reason == FailureCode::Revert && !progress.program_replaced;
}

void record(const brevol_backup::layout::Layout& layout, const RestoreCommand& command,
            const std::optional<brevol_backup::store::Backup>& backup, const Result& result, bool till_starts) {
  const auto now = std::chrono::system_clock::now();
  const UpdateState before = brevol_backup::state::read(layout);
  const auto failed_version = version_in_question(before);
  const bool restored = !result.error;
  auto written = brevol_backup::state::update(layout, [&](UpdateState& state) {
    if (till_starts) brevol_backup::state::remove_pending(state);
    if (restored)
      state.last_restored = brevol_backup::state::LastRestored{backup->manifest.version, backup->manifest.created_at};
    if (command.reason == FailureCode::Revert && restored) {
      std::optional<std::string> from = failed_version;
      if (from == backup->manifest.version) from.reset();
      state.revert = brevol_backup::state::RevertRecord{"till", std::nullopt, from, backup->manifest.version, now};
    } else if (result.running_next) {
      state.outcome = brevol_backup::state::Outcome{*result.running_next,
                                                    std::string(brevol_backup::failure::as_str(command.reason)),
                                                    restored ? command.detail : result.error, restored, now};
    }
  });
  if (!written) say("could not record the result: " + written.error().display());
  if (command.reason != FailureCode::Revert && restored && failed_version &&
      *failed_version != backup->manifest.version)
    if (auto skipped = write_skip_file(layout, *failed_version); !skipped)
      say("could not note the failed version: " + skipped.error().display());
}

}  // namespace

int recover(const brevol_backup::layout::Layout& layout, const RestoreCommand& command) {
  // Held until this program ends. A start of the till holds it only for a
  // moment, so a short wait tells that apart from another restore.
  auto lock = brevol_backup::restore::take_lock(layout, std::chrono::steady_clock::now() + restore_lock_wait);
  if (!lock) {
    say(lock.error() == std::errc::timed_out ? std::string("another restore is running; nothing was restored")
                                             : "cannot take the restore lock: " + lock.error().message() +
                                                   "; nothing was restored");
    return 1;
  }
  if (auto ended = wait_for_exit(command.wait_pid, till_end_limit); !ended) {
    say(ended.error() + "; nothing was restored");
    return 1;
  }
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
    auto restored = seq ? restore_backup(layout, *backup, *seq, progress) : std::unexpected(seq.error());
    if (progress.program_replaced) result.running_next = backup->manifest.version;
    if (!restored) result.error = restored.error().display();
  }
  const bool till_starts = till_may_start(command, result, progress);
  if (result.error)
    say("the restore failed: " + *result.error +
        (till_starts ? "" : "; the till is not started, and its next start tries the restore again"));
  record(layout, command, backup, result, till_starts);
  if (!till_starts) return 1;
  if (auto finished = brevol_backup::restore::finish_restore(layout); !finished) say(finished.error().display());
  if (backup && backup->manifest.install_dir)
    if (auto started = start_host(*backup->manifest.install_dir); !started) say("could not start the till: " + started.error());
  return result.error ? 1 : 0;
}

}  // namespace brevol::recovery
