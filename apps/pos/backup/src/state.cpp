/*
 * Reads and rewrites the update state file in the recovery folder. `load` sorts a read into
 * parsed, missing, unparsable or unreadable. `rewrite` takes the state lock, then sweeps stray
 * temporaries, loads the file with retries and moves an unparsable one aside. It then raises seq,
 * applies the caller's change and replaces the file by renaming a synced temporary over it.
 * `update` and `rebuild_damaged` are the two ways into that rewrite, and each named operation
 * passes `update` one small change. `abandon_pending` first reads a lock-free snapshot and checks
 * the newest backup, and only then removes the pending install under the lock.
 */
#include "state.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "file_ops.h"
#include "posix_file.h"
#include "restore.h"
#include "store.h"

namespace brevol_backup::state {

using error::io_err;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

// The span after which a pending install may be abandoned even when the machine has not restarted
// since it began.
constexpr auto late_after = std::chrono::seconds(600);

// Uses lstat, so a link already standing at a candidate name counts as taken rather than being
// followed.
bool exists_no_follow(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// ::rename replaces an existing target in one step, so readers see either the old whole file or
// the new one. On failure, the error comes from posix::last_error.
std::expected<void, std::error_code> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(posix::last_error());
}

// Later than `started` by more than 600 s, without overflowing the clock's
// range whatever the two instants are.
bool late(Instant now, Instant started) {
  // If `started` lies within 600 s of the clock's maximum, `now` can never exceed it by 600 s, so
  // the answer is false without any addition.
  if (started > Instant::max() - late_after) return false;
  return now > started + late_after;
}

}  // namespace

std::filesystem::path state_path(const layout::Layout& layout) { return layout.recovery_dir() / "state.json"; }

// Errors opening or walking the folder end the loop quietly, and failed unlinks are ignored. It is
// called with the lock held, and writers make temporaries only under it, so every match is left
// over. For example, "state.json.1234.tmp" goes, while "state.json.damaged-…" stays.
void sweep_temporaries(const std::filesystem::path& recovery_dir) {
  std::error_code code;
  std::filesystem::directory_iterator entries{recovery_dir, code};
  for (const std::filesystem::directory_iterator end; !code && entries != end; entries.increment(code)) {
    const auto name = posix::lossy_text(entries->path().filename().native());
    if (name.starts_with("state.json.") && name.ends_with(".tmp")) ::unlink(entries->path().c_str());
  }
}

// Errors that posix::is_refusal accepts (such as a file over the cap) count as unparsable, so the
// file is set aside rather than retried. Any other read error is reported as Unreadable with its
// code, and rewrite retries it.
Loaded load(const std::filesystem::path& path) {
  auto bytes = posix::read_small(path, state_file_cap);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return {Loaded::Missing{}};
    if (posix::is_refusal(bytes.error())) return {Loaded::Unparsable{}};
    return {Loaded::Unreadable{bytes.error()}};
  }
  auto state = parse_state(*bytes);
  if (!state) return {Loaded::Unparsable{}};
  return {Loaded::Parsed{std::move(*state)}};
}

// No lock is taken, so the snapshot may already be stale when the caller acts on it.
UpdateState read(const layout::Layout& layout) {
  auto loaded = load(state_path(layout));
  if (auto* parsed = std::get_if<Loaded::Parsed>(&loaded.value)) return std::move(parsed->state);
  return {};
}

std::expected<std::filesystem::path, std::error_code> set_damaged_aside(const std::filesystem::path& state_file,
                                                                        Instant now,
                                                                        steady_clock::time_point deadline) {
  const std::string base = fmt::format("{}.damaged-{}", state_file.filename().string(), instant::file_stamp(now));
  auto aside = state_file.parent_path() / base;
  // Each candidate is built from the base again, so the names go "…-2", then "…-3", never "…-2-3".
  for (int n = 2; exists_no_follow(aside); ++n) aside = state_file.parent_path() / fmt::format("{}-{}", base, n);
  // The rename is retried through copy::retry_denied only until the caller's deadline.
  auto moved = copy::retry_denied(deadline, [&] { return rename_file(state_file, aside); });
  if (!moved) return std::unexpected(moved.error());
  return aside;
}

namespace {

// When a rewrite writes: always, or only in the place of an unparsable file
// (a file that parses, or none, is then left alone).
enum class Writes { always, only_damaged };

// The record that was written, or the one read when only_damaged found nothing to replace.
struct Rewritten {
  UpdateState state;
  std::optional<std::filesystem::path> aside;  // where an unparsable file went
};

// The folder is made first because the lock file lives inside it. One deadline then bounds the
// lock wait, the move aside and the final rename.
std::expected<Rewritten, error::Error> rewrite(const layout::Layout& layout, const Change& change, Writes writes) {
  const auto recovery = layout.recovery_dir();
  if (auto made = posix::make_dirs(recovery); !made)
    return std::unexpected(io_err("creating the recovery folder")(made.error()));
  const auto until = deadline();
  auto lock = StateLock::acquire(recovery, until);
  if (!lock) return std::unexpected(lock.error());

  const auto path = state_path(layout);
  // This runs only once the lock is held, so no live writer's temporary can be removed.
  sweep_temporaries(recovery);
  // A patience so long that the deadline is the clock's maximum would otherwise retry an
  // unreadable file forever. This limit caps reading at one hour.
  const auto reading_limit = std::min(until, steady_clock::now() + std::chrono::hours(1));

  Rewritten out;
  for (bool done = false; !done;) {
    auto loaded = load(path);
    if (auto* parsed = std::get_if<Loaded::Parsed>(&loaded.value)) {
      out.state = std::move(parsed->state);
      done = true;
    } else if (std::holds_alternative<Loaded::Missing>(loaded.value)) {
      done = true;
    } else if (std::holds_alternative<Loaded::Unparsable>(loaded.value)) {
      // The damaged name uses wall-clock time, while the deadline uses the monotonic clock.
      auto aside = set_damaged_aside(path, system_clock::now(), until);
      if (!aside) return std::unexpected(io_err("setting a damaged update state aside")(aside.error()));
      out.aside = std::move(*aside);
      // out.state stays the default record, so a rebuild starts from nothing but what the change
      // adds.
      done = true;
    } else {
      // An unreadable file is one that exists, so it is retried every 50 ms rather than treated as
      // absent.
      if (steady_clock::now() >= reading_limit)
        return std::unexpected(
            io_err("reading the update state, which is there")(std::get<Loaded::Unreadable>(loaded.value).error));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Returns with nothing written: the file was parsed or missing, and the read record goes back.
  if (writes == Writes::only_damaged && !out.aside) return out;

  UpdateState& state = out.state;
  // Saturates rather than wrapping round: a counter back at 0 would make every
  // later write look older than any restore marker.
  const std::uint64_t highest = std::max(state.seq, restore::marker_seq(layout));
  // For example, a stored seq of 7 and a marker seq of 9 give 10.
  state.seq = highest == std::numeric_limits<std::uint64_t>::max() ? highest : highest + 1;
  // The change runs after the raise, so begin_install can record this write's own seq.
  change(state);
  // Set after the change, so every written file claims schema 1 whatever the change did.
  state.schema = 1;

  // The pid in the name keeps each process to its own temporary, and the name matches the pattern
  // that sweep_temporaries removes.
  const auto temporary = recovery / fmt::format("state.json.{}.tmp", ::getpid());
  if (auto written = copy::write_synced(temporary, state_text(state)); !written)
    return std::unexpected(written.error());
  auto renamed = copy::retry_denied(until, [&] { return rename_file(temporary, path); });
  if (!renamed) {
    ::unlink(temporary.c_str());
    return std::unexpected(io_err("writing the update state")(renamed.error()));
  }
  // The folder is synced so that the rename itself survives a crash. Its result is not checked.
  copy::sync_dir(recovery);
  return out;
}

}  // namespace

std::expected<UpdateState, error::Error> update(const layout::Layout& layout, const Change& change) {
  auto done = rewrite(layout, change, Writes::always);
  if (!done) return std::unexpected(done.error());
  return std::move(done->state);
}

std::expected<std::optional<std::filesystem::path>, error::Error> rebuild_damaged(const layout::Layout& layout,
                                                                                  const Change& rebuild) {
  auto done = rewrite(layout, rebuild, Writes::only_damaged);
  if (!done) return std::unexpected(done.error());
  return std::move(done->aside);
}

void remove_pending(UpdateState& state) { state.pending.reset(); }

// Empty when there is no pending install or it targets another version. The file is still
// rewritten with a raised seq even then. Attempts stop at the uint32 maximum instead of wrapping
// to 0.
std::expected<std::optional<std::uint32_t>, error::Error> count_start(const layout::Layout& layout,
                                                                      std::string_view version) {
  std::optional<std::uint32_t> count;
  auto written = update(layout, [&](UpdateState& state) {
    if (!state.pending || state.pending->target != version) return;
    auto& attempts = state.pending->attempts;
    if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
    count = attempts;
  });
  if (!written) return std::unexpected(written.error());
  return count;
}

std::expected<void, error::Error> begin_install(const layout::Layout& layout, std::string_view from,
                                                std::string_view target) {
  auto written = update(layout, [&](UpdateState& state) {
    // Replaces any earlier pending install. Attempts start at 0, and seq is the one this very
    // write will store.
    state.pending = Pending{std::string(from), std::string(target), 0, system_clock::now(), state.seq};
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<void, error::Error> mark_came_up(const layout::Layout& layout, std::string_view version) {
  auto written = update(layout, [&](UpdateState& state) {
    // A pending install for another version is kept, but came_up is always overwritten.
    if (state.pending && state.pending->target == version) state.pending.reset();
    state.came_up = CameUp{std::string(version), system_clock::now()};
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<std::optional<Outcome>, error::Error> take_outcome(const layout::Layout& layout,
                                                                 std::string_view version) {
  std::optional<Outcome> taken;
  auto written = update(layout, [&](UpdateState& state) {
    if (!state.outcome || state.outcome->version != version) return;
    taken = std::move(state.outcome);
    // The reset is needed because a moved-from optional still holds a value.
    state.outcome.reset();
  });
  if (!written) return std::unexpected(written.error());
  return taken;
}

// The checks run on a snapshot without the lock, and only the final removal is locked. A backup
// listing error and an empty backups folder both give NoBackupToCompare.
std::expected<PendingVerdict, error::Error> abandon_pending(const layout::Layout& layout, std::string_view version,
                                                            Instant now, std::optional<Instant> boot_time) {
  const auto snapshot = read(layout);
  // A pending install whose target is the running version is not abandoned here.
  if (!snapshot.pending || snapshot.pending->target == version) return PendingVerdict{PendingVerdict::Nothing{}};
  const Pending& pending = *snapshot.pending;

  // A boot after the install began counts as a restart, whatever the 600 s window says.
  const bool restarted = boot_time && *boot_time > pending.started_at;
  if (!restarted && !late(now, pending.started_at)) return PendingVerdict{PendingVerdict::TooEarly{}};

  auto newest = store::current(layout);
  if (!newest || !*newest) return PendingVerdict{PendingVerdict::NoBackupToCompare{}};
  // Nothing is written in this case; the pending install stays for the recovery program.
  if (!store::program_matches((*newest)->manifest)) return PendingVerdict{PendingVerdict::StoppedHalfWay{pending}};

  std::optional<Pending> removed;
  auto written = update(layout, [&](UpdateState& state) {
    // Matching on started_at skips a pending install that another writer replaced after the
    // snapshot. That case answers Nothing.
    if (!state.pending || state.pending->started_at != pending.started_at) return;
    removed = std::move(state.pending);
    state.pending.reset();
  });
  if (!written) return std::unexpected(written.error());
  if (!removed) return PendingVerdict{PendingVerdict::Nothing{}};
  return PendingVerdict{PendingVerdict::Cancelled{std::move(*removed)}};
}

std::expected<bool, error::Error> ack_revert(const layout::Layout& layout, Instant at) {
  bool acknowledged = false;
  auto written = update(layout, [&](UpdateState& state) {
    // Only the revert with exactly this instant is cleared, so acknowledging an older one leaves a
    // newer request in place.
    if (!state.revert || state.revert->at != at) return;
    state.revert.reset();
    acknowledged = true;
  });
  if (!written) return std::unexpected(written.error());
  return acknowledged;
}

}  // namespace brevol_backup::state
