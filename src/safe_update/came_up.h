// Marking this version as having come up once the web application loaded in
// window "main": the pending install is cleared in the update state file,
// `cameUp` recorded, the previous version refreshed and the state set to
// "done". Only the first call of a process that finds a version to mark does
// anything. When the guard let the version start over a busy database, the
// migrations are verified first by a task of their own, and a version whose
// migrations really fail is handed to the recovery program.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

namespace brevol::shell {
class App;
}

namespace brevol::safe_update {

// Main thread: the page-load hook and update_status.
void mark_came_up(shell::App& app);

// Records the version as up in the state file and the holder; any thread.
void mark_up_now(shell::App& app, const std::string& version);

namespace busy_check {
// The migrations ran, or every version is recorded as applied.
struct Verified {};
// A lasting error while versions are missing.
struct Failed {
  std::string error;
};
// Every try met a busy or locked database.
struct StillBusy {};
}  // namespace busy_check
using BusyCheck = std::variant<busy_check::Verified, busy_check::Failed, busy_check::StillBusy>;

// Blocks between busy tries; run off the main thread.
BusyCheck verify_busy_start(int tries, const std::filesystem::path& database,
                            std::chrono::steady_clock::duration busy_wait = std::chrono::seconds(3));

}  // namespace brevol::safe_update
