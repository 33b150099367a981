/*
 * Holds the safe-update state that the update commands share. The constructor derives the first
 * state from the recovery outcome and, when there is a layout, reads the newest backup's version
 * and any skipped version. Access to the state goes through lock(), which holds mutex_ for the
 * life of the returned object. set() emits an update-state event only when the state really
 * changes, with a copy taken under the lock. The print-jobs probe and the updater source are kept
 * here too.
 */
#include "safe_update/safe_update.h"

#include <nlohmann/json.hpp>

#include "posix_file.h"
#include "safe_update/version.h"
#include "shell/app.h"
#include "store.h"
#include "support/strict_json.h"

namespace brevol::safe_update {

namespace {

// A skipped version below the running one has been left behind: its file
// goes and nothing is skipped.
std::optional<SkippedVersion> read_skipped(const brevol_backup::layout::Layout& layout, std::string_view running,
                                           const std::optional<brevol_backup::state::Outcome>& outcome) {
  // Read with a 4096-byte limit; any read failure means nothing is skipped.
  auto text = brevol_backup::posix::read_small(layout.skip_version_file(), 4096);
  if (!text) return std::nullopt;
  auto version = parse_skip_file(*text);
  if (!version) return std::nullopt;
  // Skipped "1.2.0" while "1.3.0" runs: the skip file is deleted, and a deletion error is ignored.
  if (version_below(*version, running)) {
    std::error_code ignored;
    std::filesystem::remove(layout.skip_version_file(), ignored);
    return std::nullopt;
  }
  // Without a recovery outcome the skip is attributed to "start_failed".
  return SkippedVersion{*version, outcome ? outcome->reason : "start_failed"};
}

UpdateState initial_state(const std::optional<brevol_backup::state::Outcome>& outcome) {
  if (!outcome) return update_state::Idle{};
  // A recorded outcome starts the host in Failed, carrying its reason, detail and whether a
  // restore happened.
  return update_state::Failed{failure_reason_of(outcome->reason), outcome->detail, outcome->restored};
}

}  // namespace

std::optional<std::string> parse_skip_file(std::string_view text) {
  const auto parsed = json::parse_strict(text, json::DuplicateKeys::last_wins);
  if (!parsed) return std::nullopt;
  const nlohmann::json* version = nullptr;
  // Both {"version": "x"} and ["x"] give "x"; any other shape or a non-string value gives nothing.
  if (parsed->is_object() && parsed->contains("version")) version = &(*parsed)["version"];
  if (parsed->is_array() && parsed->size() == 1) version = &(*parsed)[0];
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

std::optional<PreviousVersion> read_previous(const brevol_backup::layout::Layout& layout) {
  auto current = brevol_backup::store::current(layout);
  // A store error and having no current backup both mean there is no previous version.
  if (!current || !*current) return std::nullopt;
  return PreviousVersion{(*current)->manifest.version, (*current)->manifest.created_at};
}

SafeUpdate::SafeUpdate(std::optional<brevol_backup::layout::Layout> layout, std::string version,
                       std::optional<brevol_backup::state::Outcome> outcome, std::optional<std::string> came_up)
    : layout_(std::move(layout)) {
  inner_.snapshot.state = initial_state(outcome);
  if (layout_) {
    inner_.snapshot.previous = read_previous(*layout_);
    inner_.snapshot.skipped = read_skipped(*layout_, version, outcome);
  }
  inner_.snapshot.current = std::move(version);
  inner_.came_up = std::move(came_up);
}

SafeUpdate::Locked SafeUpdate::lock() { return Locked(mutex_, inner_); }

UpdateSnapshot SafeUpdate::snapshot() { return lock()->snapshot; }

std::optional<UpdateSnapshot> SafeUpdate::replace_state(UpdateState state) {
  auto inner = lock();
  // An equal state returns nothing, so set() emits no event.
  if (inner->snapshot.state == state) return std::nullopt;
  inner->snapshot.state = std::move(state);
  // A copy is returned, and the lock is released when replace_state returns, so set() emits
  // without holding mutex_.
  return inner->snapshot;
}

void SafeUpdate::set(shell::App& app, UpdateState state) {
  if (auto changed = replace_state(std::move(state)))
    app.emit_ordered(std::string(update_state_event), to_json(*changed));
}

void SafeUpdate::read_previous_again() {
  if (!layout_) return;
  // The backup store is read outside the lock; only the store into the snapshot holds it.
  auto previous = read_previous(*layout_);
  lock()->snapshot.previous = std::move(previous);
}

void SafeUpdate::watch_print_jobs(PrintJobsProbe probe) { print_jobs_ = std::move(probe); }

asio::awaitable<bool> SafeUpdate::printing() {
  // With no probe registered, the host counts as not printing.
  if (!print_jobs_) co_return false;
  co_return co_await print_jobs_();
}

void SafeUpdate::use_updater(UpdaterSource updater) {
  std::lock_guard held(mutex_);
  updater_ = std::move(updater);
}

UpdaterSource SafeUpdate::updater() {
  // Returns a copy taken under mutex_, so a later use_updater does not change what a caller
  // already holds.
  std::lock_guard held(mutex_);
  return updater_;
}

}  // namespace brevol::safe_update
