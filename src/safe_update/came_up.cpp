#include "safe_update/came_up.h"

#include <thread>

#include "safe_update/guard.h"
#include "safe_update/install_folder.h"
#include "safe_update/install_platform.h"
#include "safe_update/migrate.h"
#include "safe_update/program_tree.h"
#include "safe_update/recovery_launch.h"
#include "safe_update/safe_update.h"
#include "safe_update/swap.h"
#include "runtime/runtime.h"
#include "shell/app.h"
#include "state.h"
#include "support/log.h"

namespace brevol::safe_update {

namespace {

constexpr std::string_view log_target = "brevol_pos_lib::safe_update";
constexpr int verification_tries = 30;

// A task of the runtime, so the App it reaches outlives it: the runtime is
// the first thing the App ends. The App is reached only through what is safe
// from any thread (its state registry, emit and run_on_main), never its
// backend; the tries block on the blocking pool.
asio::awaitable<void> verify_then_mark(shell::App& app, brevol_backup::layout::Layout layout, std::string version) {
  const auto database = layout.root() / "brevol-offline.db";
  // Named, not a temporary in the co_await: g++ 12 destroys such a
  // temporary twice.
  auto tries = [database] { return verify_busy_start(verification_tries, database); };
  const BusyCheck check = co_await app.runtime().run_blocking(tries);
  if (const auto* failed = std::get_if<busy_check::Failed>(&check)) {
    log::error(log_target, "safe update: {}'s migrations fail ({}); handing over to Brevol Recovery", version,
               failed->error);
    if (guard::launch_recovery(layout, brevol_backup::failure::FailureCode::MigrationFailed, failed->error))
      app.run_on_main([&app] { app.exit(0); });
    co_return;  // not started: left unmarked, so the next start counts it again
  }
  if (std::holds_alternative<busy_check::StillBusy>(check))
    log::warn(log_target, "safe update: the till database stayed busy; {} is marked up without a verified migration",
              version);
  mark_up_now(app, version);
}

// The program this version replaced was kept for a restore to put back
// whole; once this version is up, the backup covers going back. On the
// blocking pool: a program tree takes a while to delete.
asio::awaitable<void> discard_replaced_program(shell::App& app) {
  auto executable = app.state<InstallPlatform>().executable();
  if (!executable) co_return;
  auto folder = install_folder::of_executable(*executable);
  if (!folder) co_return;
  const auto replaced = replaced_for(*folder);
  auto removal = [replaced] { return remove_program_tree(replaced); };
  if (auto removed = co_await app.runtime().run_blocking(removal); !removed)
    log::warn(log_target, "safe update: could not remove the replaced program: {}", removed.error());
}

}  // namespace

void mark_came_up(shell::App& app) {
  auto& holder = app.state<SafeUpdate>();
  std::optional<std::string> version = std::exchange(holder.lock()->came_up, std::nullopt);
  if (!version) return;
  if (!guard::MIGRATION_UNVERIFIED || !holder.layout()) {
    mark_up_now(app, *version);
    return;
  }
  app.runtime().spawn(verify_then_mark(app, *holder.layout(), std::move(*version)));
}

void mark_up_now(shell::App& app, const std::string& version) {
  auto& holder = app.state<SafeUpdate>();
  if (const auto& layout = holder.layout()) {
    if (auto marked = brevol_backup::state::mark_came_up(*layout, version); !marked)
      log::error(log_target, "safe update: could not mark {} as up: {}", version, marked.error().display());
    holder.read_previous_again();
    app.runtime().spawn(discard_replaced_program(app));
  }
  log::info(log_target, "safe update: {} is up", version);
  holder.set(app, update_state::Done{version});
}

BusyCheck verify_busy_start(int tries, const std::filesystem::path& database,
                            std::chrono::steady_clock::duration busy_wait) {
  for (int attempt = 0; attempt < tries; ++attempt) {
    auto migrated = guard::migrate(database);
    if (migrated) return busy_check::Verified{};
    if (!guard::is_transient(migrated.error())) {
      auto applied = guard::migrations_applied(database);
      if (applied && *applied) return busy_check::Verified{};
      return busy_check::Failed{migrated.error()};
    }
    std::this_thread::sleep_for(busy_wait);
  }
  return busy_check::StillBusy{};
}

}  // namespace brevol::safe_update
