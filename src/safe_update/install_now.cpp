#include "safe_update/install_now.h"

#include <exception>

#include <fmt/format.h>

#include "copy.h"
#include "safe_update/blockers.h"
#include "safe_update/db.h"
#include "safe_update/install_folder.h"
#include "safe_update/install_platform.h"
#include "safe_update/refusal.h"
#include "safe_update/safe_update.h"
#include "safe_update/update_claim.h"
#include "state.h"
#include "support/log.h"
#include "writer.h"

namespace brevol::safe_update {

namespace {

using dispatcher::Answer;
using json::OrderedJson;

constexpr std::string_view log_target = "brevol_pos_lib::safe_update";
constexpr std::string_view recovery_name = "brevol-recovery";

// The recovery program that will watch the new version's first starts is
// the one shipped with the version it would restore. It is copied under a
// temporary name and renamed, as a running copy cannot be overwritten.
void provide_recovery_program(const brevol_backup::layout::Layout& layout, const std::filesystem::path& folder) {
  const auto shipped = folder / "bin" / recovery_name;
  const auto target = layout.recovery_dir() / recovery_name;
  const auto temporary = layout.recovery_dir() / ".brevol-recovery.tmp";
  auto copied = brevol_backup::copy::copy_file(shipped, temporary, layout.recovery_dir());
  std::error_code error;
  if (copied) std::filesystem::rename(temporary, target, error);
  if (!copied || error) {
    std::filesystem::remove(temporary, error);
    log::warn(log_target, "safe update: could not put {} in place: {}", target.string(),
              copied ? error.message() : copied.error().display());
  }
}

using Written = std::expected<void, std::string>;

Written write_backup(const brevol_backup::layout::Layout& layout, const std::string& current,
                     const std::filesystem::path& folder, const std::optional<std::filesystem::path>& snapshot) {
  brevol_backup::writer::BackupWriter writer(layout, current, brevol_backup::manifest::Reason::AppUpdate);
  auto written = writer.write({.install_dir = folder, .db_snapshot = snapshot});
  if (!written) return std::unexpected(written.error().display());
  return {};
}

asio::awaitable<Written> backup_on_pool(shell::App& app, brevol_backup::layout::Layout layout, std::string current,
                                        std::filesystem::path folder, std::optional<std::filesystem::path> snapshot) {
  try {
    co_return co_await app.runtime().run_blocking(
        [&] { return write_backup(layout, current, folder, snapshot); });
  } catch (const std::exception& failure) {
    co_return std::unexpected(std::string(failure.what()));
  }
}

}  // namespace

asio::awaitable<std::expected<std::filesystem::path, std::string>> backup_at_install(
    shell::App& app, brevol_backup::layout::Layout layout, std::string current, std::string target) {
  auto executable = app.state<InstallPlatform>().executable();
  if (!executable) co_return std::unexpected(executable.error());
  auto folder = install_folder::of_executable(*executable);
  if (!folder) co_return std::unexpected(folder.error());

  const auto snapshot_file = layout.recovery_dir() / "app-update-snapshot.db";
  const auto database = layout.root() / "brevol-offline.db";
  std::optional<std::filesystem::path> snapshot;
  if (db::has_metadata(database)) {
    std::error_code ignored;
    std::filesystem::create_directories(layout.recovery_dir(), ignored);
    auto copied = co_await app.runtime().run_blocking([&] { return db::vacuum_into(database, snapshot_file); });
    if (!copied) co_return std::unexpected(copied.error());
    snapshot = snapshot_file;
  }
  auto written = co_await backup_on_pool(app, layout, current, *folder, snapshot);
  if (snapshot) {
    std::error_code ignored;
    std::filesystem::remove(snapshot_file, ignored);
  }
  if (!written) co_return std::unexpected(written.error());
  provide_recovery_program(layout, *folder);
  if (auto begun = brevol_backup::state::begin_install(layout, current, target); !begun)
    co_return std::unexpected(begun.error().display());
  co_return *folder;
}

asio::awaitable<Answer> update_install_now(shell::App& app, json::CommandArgs args) {
  auto busy = args.required<TillBusy>("busy");
  if (!busy) co_return std::unexpected(busy.error());
  auto& holder = app.state<SafeUpdate>();
  // Before anything else: the one refused must not have read or touched
  // the backups, the database or the program the other is changing.
  auto claim = UpdateClaim::take(holder, BlockedReason::install_underway);
  if (!claim) co_return refused({claim.error()});
  const UpdateSnapshot before = holder.snapshot();
  const auto* ready = std::get_if<update_state::Ready>(&before.state);
  if (ready == nullptr) co_return refused({});
  const update_state::Ready shown = *ready;
  const auto& layout = holder.layout();
  if (!layout) co_return std::unexpected(std::string(no_app_data_dir));

  std::vector<BlockedReason> blocked;
  if (busy->sale_open) blocked.push_back(BlockedReason::sale_open);
  if (busy->payment_open) blocked.push_back(BlockedReason::payment_open);
  for (BlockedReason reason : co_await till_blockers(app, *layout)) blocked.push_back(reason);
  if (!blocked.empty()) {
    holder.set(app, update_state::Ready{shown.version, shown.notes, shown.needs_confirm, blocked});
    co_return refused(blocked);
  }

  std::optional<DownloadedUpdate> update = std::exchange(holder.lock()->downloaded, std::nullopt);
  if (!update) co_return refused({});
  const std::string current = holder.snapshot().current;
  const std::string target = update->record.version;

  auto folder = co_await backup_at_install(app, *layout, current, target);
  // A backup written has taken the earlier one's place, so from here a
  // revert restores it, whatever the install does next (even when the
  // pending install could not be recorded after it): staff are shown that
  // version, with the installing or failed state set next.
  holder.read_previous_again();
  if (!folder) {
    log::error(log_target, "safe update: the backup before installing failed: {}", folder.error());
    holder.lock()->downloaded = std::move(update);
    holder.set(app, update_state::Failed{FailureReason::backup_failed, folder.error(), false});
    co_return refused({});
  }

  holder.set(app, update_state::Installing{target});
  log::info(log_target, "safe update: installing {} over {}", target, current);
  const auto& platform = app.state<InstallPlatform>();
  std::expected<void, InstallError> installed;
  try {
    installed = co_await app.runtime().run_blocking([&] { return platform.install(*folder, update->archive); });
  } catch (const std::exception& failure) {
    installed = std::unexpected(InstallError{failure.what()});
  }
  if (!installed) {
    const bool intact = installed.error().folder_intact;
    // With the old program in place, the next start must not count as the
    // new version's. Without it, the pending install stays, so the next
    // start finds the install unfinished and hands it to the recovery
    // program instead of showing a restore that never happened.
    if (intact) (void)brevol_backup::state::update(*layout, brevol_backup::state::remove_pending);
    holder.set(app, update_state::Failed{FailureReason::install_failed, installed.error().text, intact});
    co_return refused({});
  }

  holder.set(app, update_state::Restarting{target});
  claim->keep();
  auto restarted = platform.restart(install_folder::program_in(*folder), original_arguments());
  // Only a stand-in comes back from a restart that worked. After a failed
  // one the new version is installed and its start is pending: ending lets
  // the next start run it, where this old process would only run on.
  if (!restarted) log::error(log_target, "safe update: could not restart into {}: {}", target, restarted.error());
  app.run_on_main([&app, status = restarted ? 0 : 1] { app.exit(status); });
  co_return nullptr;
}

}  // namespace brevol::safe_update

brevol::json::Read<brevol::safe_update::TillBusy> brevol::json::Reader<brevol::safe_update::TillBusy>::read(
    const Json& value) {
  using safe_update::TillBusy;
  static const RecordSpec<TillBusy> spec{
      "TillBusy", {required("saleOpen", &TillBusy::sale_open), required("paymentOpen", &TillBusy::payment_open)}};
  return read_record(value, spec);
}
