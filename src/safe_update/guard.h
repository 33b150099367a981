// The start-up guard: runs once per start, on the main thread, before the
// window shell, logging or any window exist, and decides whether this start
// goes on. It keeps one running instance per user ("app.lock"), resumes an
// unfinished restore as what it was (or waits for one that runs, and ends),
// rebuilds a damaged update state from the backups on disk, takes the
// outcome recorded for this version, counts
// the starts of a pending install, applies the offline database's
// migrations, settles a stale install of another version, and hands over to
// the recovery program (ending the process with status 0) when the version
// cannot be trusted to start. Every hand-over is noted with its reason; one
// whose program cannot be started leaves everything that caused it, so the
// next start hands over again.
//
//   auto verdict = guard::before_start(layout ? &*layout : nullptr, "0.4.9");
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "failure.h"
#include "layout.h"
#include "posix_file.h"
#include "state_record.h"

namespace brevol::safe_update::guard {

// Set when a pending version started with its database busy: its migrations
// are still to be verified before it is marked up. Never goes back.
extern std::atomic<bool> MIGRATION_UNVERIFIED;

struct Failure {
  brevol_backup::failure::FailureCode reason;
  std::optional<std::string> detail;
};

// Failure { reason: StartFailed, detail: Some("...") }
std::string debug_form(const Failure& failure);

// Another instance holds "app.lock": nothing was counted, and the host ends
// this start once logging works.
struct SecondStart {};
struct Proceed {
  std::optional<brevol_backup::state::Outcome> outcome;
  std::optional<std::string> came_up;  // the version to mark as up
};
using StartVerdict = std::variant<SecondStart, Proceed>;

// What a test can replace; the defaults are the real ones.
struct GuardEnvironment {
  std::chrono::steady_clock::duration busy_retry_wait = std::chrono::seconds(2);
  // How long a start waits for a restore that runs before it ends.
  std::chrono::steady_clock::duration restore_wait = std::chrono::minutes(2);
  std::function<void()> end_process = [] { std::_Exit(0); };
};

StartVerdict before_start(const brevol_backup::layout::Layout* layout, std::string_view version,
                          const GuardEnvironment& environment = {});

// The open, locked file; nothing when another process holds the lock. A
// FIFO or a link at its name is refused (not_regular), never waited on.
std::expected<std::optional<brevol_backup::posix::Fd>, std::error_code> try_hold(const std::filesystem::path& lock_file);

// The machine's boot time from /proc/stat, or none.
std::optional<std::chrono::system_clock::time_point> boot_time();

}  // namespace brevol::safe_update::guard
