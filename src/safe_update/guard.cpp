#include "safe_update/guard.h"

#include <sys/file.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "restore.h"
#include "safe_update/guard_log.h"
#include "safe_update/migrate.h"
#include "safe_update/recovery_launch.h"
#include "state.h"
#include "state_lock.h"
#include "store.h"

namespace brevol::safe_update::guard {

std::atomic<bool> MIGRATION_UNVERIFIED{false};

namespace {

using brevol_backup::failure::FailureCode;
using brevol_backup::layout::Layout;
namespace state = brevol_backup::state;

constexpr std::uint32_t most_counted_starts = 3;
constexpr int migration_tries = 3;

// Held for the life of the process: the lock goes with the last descriptor.
std::optional<brevol_backup::posix::Fd> INSTANCE;

void note_error(std::string message) { note(log::Level::error, std::move(message)); }
void note_warn(std::string message) { note(log::Level::warn, std::move(message)); }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The last error when every try failed; a busy database is tried again.
std::expected<void, std::string> migrate_with_retries(const std::filesystem::path& database,
                                                      const GuardEnvironment& environment) {
  std::expected<void, std::string> result;
  for (int attempt = 1; attempt <= migration_tries; ++attempt) {
    result = migrate(database);
    if (result || !is_transient(result.error()) || attempt == migration_tries) return result;
    std::this_thread::sleep_for(environment.busy_retry_wait);
  }
  return result;
}

// Answers only when the recovery program could not be started. The pending
// install and any restore marker then stay as they are: they are what makes
// the next start hand over again, once the program can be started.
Proceed hand_over(const Layout& layout, std::string_view version, Failure failure,
                  const GuardEnvironment& environment) {
  note_warn(fmt::format("start-up guard: handing over to Brevol Recovery ({})", debug_form(failure)));
  auto launched = launch_recovery(layout, failure.reason, failure.detail);
  if (launched) {
    environment.end_process();
    return {};  // only reached when a test keeps the process
  }
  note_error(fmt::format(
      "start-up guard: wanted to restore ({}) but could not start Brevol Recovery: {}; the next start tries again",
      debug_form(failure), launched.error().display()));
  return Proceed{.outcome = state::Outcome{.version = std::string(version),
                                           .reason = std::string(brevol_backup::failure::as_str(failure.reason)),
                                           .detail = std::move(failure.detail),
                                           .restored = false,
                                           .at = std::chrono::system_clock::now()},
                 .came_up = std::nullopt};
}

// What a restore cut short was doing, so that it is finished as that: a
// revert staff asked for stays a revert. A marker that cannot be read, or
// one written before markers said why, is taken for a failed install.
Failure unfinished_restore(const Layout& layout) {
  Failure failure{FailureCode::InstallFailed, "A restore stopped before it finished."};
  const auto read = brevol_backup::restore::read_marker(layout);
  if (const auto* present = std::get_if<brevol_backup::restore::MarkerRead::Present>(&read.value);
      present != nullptr && present->marker.reason)
    failure = {*present->marker.reason, present->marker.detail.value_or(*failure.detail)};
  return failure;
}

// An install in question when the state file that said so is damaged: the
// newest backup is of another version than this one, so this version came in
// over it, and whether it ever came up is not known. Its starts are counted
// again from here, as if it had just been installed.
void rebuild_damaged_state(const Layout& layout, std::string_view version) {
  std::optional<state::Pending> in_question;
  auto rebuilt = state::rebuild_damaged(layout, [&](state::UpdateState& record) {
    auto newest = brevol_backup::store::current(layout);
    if (!newest || !*newest || (*newest)->manifest.version == version) return;
    record.pending = state::Pending{(*newest)->manifest.version, std::string(version), 0,
                                    (*newest)->manifest.created_at, record.seq};
    in_question = record.pending;
  });
  if (!rebuilt) {
    note_error(fmt::format("start-up guard: could not set a damaged update state aside: {}", rebuilt.error().display()));
  } else if (*rebuilt) {
    note_warn(fmt::format("start-up guard: the update state was damaged and is kept as {}; {}", (*rebuilt)->string(),
                          in_question ? fmt::format("the install of {} over {} is watched again", in_question->target,
                                                    in_question->from)
                                      : std::string("no install is in question")));
  }
}

// A restore that runs now starts the till itself once it is done, so this
// start must not hand over a second time, nor run on as the program the
// restore is replacing: it waits for the restore, within a bound, and then
// ends. Only a restore that ended and left its marker (it failed, or was
// killed) lets the start go on, to hand over for it. Answers whether the
// start goes on.
bool no_restore_running(const Layout& layout, const GuardEnvironment& environment) {
  using std::chrono::steady_clock;
  auto idle = brevol_backup::restore::take_lock(layout, steady_clock::now());
  if (idle) return true;  // released again as the descriptor closes
  if (idle.error() != std::errc::timed_out) {
    note_error(fmt::format("start-up guard: could not check for a running restore: {}", idle.error().message()));
    return true;
  }
  note_warn("start-up guard: a restore is running; this start waits for it");
  auto ended = brevol_backup::restore::take_lock(layout, steady_clock::now() + environment.restore_wait);
  if (!ended) {
    note_error(fmt::format("start-up guard: the restore still runs after {:g} s; this start ends",
                           std::chrono::duration<double>(environment.restore_wait).count()));
  } else if (auto left = brevol_backup::restore::restore_in_progress(layout); !left || *left) {
    return true;
  } else {
    note_warn("start-up guard: the restore has ended and starts Brevol itself; this start ends");
  }
  environment.end_process();
  return false;  // only reached when a test keeps the process
}

// Steps for a version with no install pending: settle another version's
// stale install, then migrate without restoring anything on failure.
Proceed nothing_pending(const Layout& layout, std::string_view version, const std::filesystem::path& database,
                        std::optional<state::Outcome> outcome, const GuardEnvironment& environment) {
  auto verdict = state::abandon_pending(layout, version, std::chrono::system_clock::now(), boot_time());
  if (!verdict) {
    note_error(fmt::format("start-up guard: could not check an unfinished install: {}", verdict.error().display()));
  } else if (auto* half = std::get_if<state::PendingVerdict::StoppedHalfWay>(&verdict->value)) {
    return hand_over(layout, version,
                     {FailureCode::InstallFailed,
                      fmt::format("The installation of {} over {} stopped before it finished.", half->pending.target,
                                  half->pending.from)},
                     environment);
  } else if (auto* cancelled = std::get_if<state::PendingVerdict::Cancelled>(&verdict->value)) {
    note_warn(fmt::format("start-up guard: the install of {} over {} was cancelled; {} runs",
                          cancelled->pending.target, cancelled->pending.from, version));
  }
  if (auto migrated = migrate_with_retries(database, environment); !migrated)
    note_error(fmt::format("start-up guard: {} (no install pending, so nothing is restored)", migrated.error()));
  return Proceed{.outcome = std::move(outcome), .came_up = std::nullopt};
}

}  // namespace

std::string debug_form(const Failure& failure) {
  return fmt::format("Failure {{ reason: {}, detail: {} }}", brevol_backup::failure::debug_name(failure.reason),
                     failure.detail ? "Some(" + debug_quoted(*failure.detail) + ")" : std::string("None"));
}

std::expected<std::optional<brevol_backup::posix::Fd>, std::error_code> try_hold(
    const std::filesystem::path& lock_file) {
  if (auto made = brevol_backup::posix::make_dirs(lock_file.parent_path()); !made)
    return std::unexpected(made.error());
  auto file = brevol_backup::posix::open_regular(lock_file, O_WRONLY | O_CREAT, 0600);
  if (!file) return std::unexpected(file.error());
  if (::flock(file->get(), LOCK_EX | LOCK_NB) == 0) return std::move(*file);
  if (errno == EWOULDBLOCK) return std::optional<brevol_backup::posix::Fd>{};
  return std::unexpected(brevol_backup::posix::last_error());
}

std::optional<std::chrono::system_clock::time_point> boot_time() {
  std::ifstream stat("/proc/stat");
  std::string key;
  long long seconds = 0;
  while (stat >> key) {
    if (key == "btime" && stat >> seconds && seconds >= 0)
      return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

StartVerdict before_start(const Layout* layout, std::string_view version, const GuardEnvironment& environment) {
  state::set_patience(std::chrono::seconds(2));
  if (layout == nullptr) return Proceed{};

  const auto recovery = layout->recovery_dir();
  (void)brevol_backup::posix::make_dirs(recovery);
  set_guard_log(recovery / "guard.log");
  const auto database = layout->root() / "brevol-offline.db";

  auto held = try_hold(recovery / "app.lock");
  // A lock that cannot be taken (a FIFO or a link put at its name, say) lets
  // the start go on without it: the shop needs its till more than this
  // guard, and later launches still hand over to the till that runs.
  if (!held) {
    note_error(fmt::format("start-up guard: could not take the single-instance lock: {}", held.error().message()));
  } else if (!*held) {
    note_warn("start-up guard: Brevol is already running; this second start counts nothing");
    return SecondStart{};
  } else {
    INSTANCE = std::move(**held);
  }

  if (!no_restore_running(*layout, environment)) return SecondStart{};

  auto restoring = brevol_backup::restore::restore_in_progress(*layout);
  if (!restoring)
    note_error(fmt::format("start-up guard: could not read the restore marker: {}", restoring.error().display()));
  if (!restoring || *restoring) return hand_over(*layout, version, unfinished_restore(*layout), environment);

  rebuild_damaged_state(*layout, version);

  std::optional<state::Outcome> outcome;
  if (auto taken = state::take_outcome(*layout, version); taken) {
    outcome = std::move(*taken);
  } else {
    note_error(fmt::format("start-up guard: could not read the update state: {}", taken.error().display()));
  }

  auto counted = state::count_start(*layout, version);
  if (!counted) {
    note_error(fmt::format("start-up guard: could not count this start: {}", counted.error().display()));
    return nothing_pending(*layout, version, database, std::move(outcome), environment);
  }
  if (!*counted) return nothing_pending(*layout, version, database, std::move(outcome), environment);
  const std::uint32_t starts = **counted;
  if (starts > most_counted_starts)
    return hand_over(*layout, version,
                     {FailureCode::StartFailed, fmt::format("{} started {} times without opening", version, starts - 1)},
                     environment);

  auto migrated = migrate_with_retries(database, environment);
  if (migrated) return Proceed{.outcome = std::move(outcome), .came_up = std::string(version)};
  if (is_transient(migrated.error())) {
    note_warn(fmt::format("start-up guard: the till database is busy ({}); starting without restoring",
                          migrated.error()));
    MIGRATION_UNVERIFIED = true;
    return Proceed{.outcome = std::move(outcome), .came_up = std::string(version)};
  }
  return hand_over(*layout, version, {FailureCode::MigrationFailed, migrated.error()}, environment);
}

}  // namespace brevol::safe_update::guard
