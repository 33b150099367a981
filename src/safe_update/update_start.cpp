/*
 * Starts and runs one background update pass. update_start moves a startable state to checking
 * under the holder's lock, emits it and spawns update_pass. run_pass calls the updater's check and
 * download on the blocking pool, reports percentages through DownloadReport, probes the database
 * copy, stores the download in the holder and answers ready. It answers idle or failed at the
 * first step that says so, and update_pass sets whatever state the pass ends in.
 */
#include "safe_update/update_start.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "safe_update/db.h"
#include "safe_update/refusal.h"
#include "safe_update/safe_update.h"
#include "safe_update/version.h"
#include "shell/app.h"
#include "support/log.h"

namespace brevol::safe_update {

namespace {

constexpr std::string_view log_target = "brevol_pos_lib::safe_update";

update_state::Failed failed(FailureReason reason, std::string detail) { return {reason, std::move(detail), false}; }

bool startable(const UpdateState& state) {
  return std::holds_alternative<update_state::Idle>(state) || std::holds_alternative<update_state::Done>(state) ||
         std::holds_alternative<update_state::Failed>(state);
}

// A message from deeper down may name the signature without the updater
// having classed it so; either way the till shows a refused signature.
FailureReason download_failure_reason(const UpdaterError& error) {
  std::string lower = error.text;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (error.kind == UpdaterError::Kind::signature_invalid || lower.find("signature") != std::string::npos)
    return FailureReason::signature_invalid;
  return FailureReason::download_failed;
}

// A version that already failed on this till is not offered again; a newer
// one lifts the skip for good.
bool passes_skip_rule(SafeUpdate& holder, const std::string& offered) {
  // Copied out so the lock is not held while versions are compared or the file is removed.
  const std::optional<SkippedVersion> skipped = holder.lock()->snapshot.skipped;
  if (!skipped) return true;
  // Only an offered version above the skipped one lifts the skip: the file is removed with any
  // error ignored, and the snapshot's skip is cleared; an equal or older one is refused.
  if (version_below(skipped->version, offered)) {
    if (const auto& layout = holder.layout()) {
      std::error_code ignored;
      std::filesystem::remove(layout->skip_version_file(), ignored);
    }
    holder.lock()->snapshot.skipped.reset();
    return true;
  }
  log::info(log_target,
            "safe update: {} is available but could not start on this till before; waiting for a newer one",
            offered);
  return false;
}

// Whether the offline database can be copied as an install will copy it;
// a missing database needs no copy.
std::expected<void, std::string> probe_database(const brevol_backup::layout::Layout& layout) {
  const auto database = layout.root() / "brevol-offline.db";
  if (!db::has_metadata(database)) return {};
  // The trial copy goes to the recovery folder and is removed whether or not it succeeded; only
  // the copy's result is answered.
  const auto probe = layout.recovery_dir() / "vacuum-probe.db";
  auto copied = db::vacuum_into(database, probe);
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return copied;
}

std::optional<std::string> shown_notes(const std::optional<std::string>& notes) {
  if (!notes || std::ranges::all_of(*notes, [](unsigned char c) { return std::isspace(c) != 0; }))
    return std::nullopt;
  return notes;
}

// One pass after "checking"; answers the state it ends in. Each blocking
// call runs on the blocking pool, so no worker thread waits on the network
// or the database.
asio::awaitable<UpdateState> run_pass(shell::App& app, SafeUpdate& holder) {
  // Read once per pass; the shared_ptr copy keeps this updater alive for the whole pass.
  const UpdaterSource source = holder.updater();
  if (!source) co_return failed(FailureReason::check_failed, source.error());
  const std::shared_ptr<Updater> updater = *source;
  const std::string running = holder.snapshot().current;

  auto check = [updater, running] { return updater->check(running); };
  auto offered = co_await app.runtime().run_blocking(check);
  if (!offered) co_return failed(FailureReason::check_failed, offered.error().text);
  if (!*offered) co_return update_state::Idle{};
  UpdateRecord update = std::move(**offered);
  const std::string version = update.version;
  if (!passes_skip_rule(holder, version)) co_return update_state::Idle{};

  DownloadReport report(version);
  // Called on the blocking thread for each chunk; the references it holds point into this
  // coroutine frame, which stays alive while the download is awaited.
  const DownloadProgress progress = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    if (auto downloading = report.add(chunk, total)) holder.set(app, *std::move(downloading));
  };
  auto download = [updater, &update, &progress] { return updater->download(update, progress); };
  auto archive = co_await app.runtime().run_blocking(download);
  if (!archive) co_return failed(download_failure_reason(archive.error()), archive.error().text);

  // BackingUp 0 and 100 frame the database probe.
  holder.set(app, update_state::BackingUp{version, 0});
  const auto& layout = holder.layout();
  if (!layout) co_return failed(FailureReason::backup_failed, std::string(no_app_data_dir));
  auto probe = [&layout] { return probe_database(*layout); };
  if (auto probed = co_await app.runtime().run_blocking(probe); !probed)
    co_return failed(FailureReason::backup_failed, probed.error());
  holder.set(app, update_state::BackingUp{version, 100});

  auto notes = shown_notes(update.notes);
  // The update and its archive wait here for an install; the ready state reaches the pages only
  // when update_pass sets it.
  holder.lock()->downloaded = DownloadedUpdate{std::move(update), *std::move(archive)};
  co_return update_state::Ready{version, std::move(notes), true, std::nullopt};
}

// A task of the runtime, so the App it reaches outlives it.
asio::awaitable<void> update_pass(shell::App& app) {
  auto& holder = app.state<SafeUpdate>();
  // set emits only when the final state differs from the one already held.
  UpdateState end = co_await run_pass(app, holder);
  holder.set(app, std::move(end));
}

}  // namespace

std::optional<update_state::Downloading> DownloadReport::add(std::uint64_t chunk,
                                                             std::optional<std::uint64_t> total) {
  // Example: total 1000, chunks 5, 3, 10: 0% comes first because last_pct_ starts empty, 8 bytes
  // stays at 0% and gives nothing, 18 bytes gives 1%. Without a total, or with a zero one, pct
  // stays 0 and only the first chunk yields a state.
  received_ += chunk;
  const std::uint64_t pct =
      total && *total != 0 ? std::min<std::uint64_t>(100, received_ * 100 / *total) : std::uint64_t{0};
  if (last_pct_ == pct) return std::nullopt;
  last_pct_ = static_cast<std::uint32_t>(pct);
  return update_state::Downloading{version_, *last_pct_, received_, total};
}

dispatcher::Answer update_start(shell::App& app, const json::CommandArgs&) {
  auto& holder = app.state<SafeUpdate>();
  std::optional<UpdateSnapshot> started;
  {
    auto inner = holder.lock();
    if (startable(inner->snapshot.state)) {
      inner->snapshot.state = update_state::Checking{};
      started = inner->snapshot;
    }
  }
  if (started) {
    app.emit_ordered(std::string(update_state_event), to_json(*started));
    app.runtime().spawn(update_pass(app));
  }
  return nullptr;
}

}  // namespace brevol::safe_update
