// update_status, update_start, update_later, update_pending_revert, update_ack_revert and
// update_open_recovery: quick, on the main thread, each answered at once.
// update_install_now and update_revert run as tasks (install_now.h, revert.h).
#include "safe_update/commands.h"

#include <fmt/format.h>

#include "safe_update/came_up.h"
#include "safe_update/db.h"
#include "safe_update/install_now.h"
#include "safe_update/recovery_launch.h"
#include "safe_update/refusal.h"
#include "safe_update/revert.h"
#include "safe_update/safe_update.h"
#include "safe_update/update_start.h"
#include "instant.h"
#include "state.h"
#include "support/log.h"

namespace brevol::safe_update {

namespace {

using dispatcher::Answer;
using json::OrderedJson;

constexpr std::string_view log_target = "brevol_pos_lib::safe_update";

OrderedJson optional_text(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); }

// The recovery program writes any instant of the years 0000 to 9999 (a clock
// set far off); it is shown whole, as the 64-bit clock could not hold it.
std::string revert_time_text(brevol_backup::instant::Instant at) {
  std::string text = brevol_backup::instant::text(at);
  text.replace(text.size() - 1, 1, "+00:00");  // in place of its final "Z"
  return text;
}

Answer update_status(shell::App& app, const json::CommandArgs&) {
  mark_came_up(app);
  return to_json(app.state<SafeUpdate>().snapshot());
}

// Withdraws a shown list of blockers; the update stays ready.
Answer update_later(shell::App& app, const json::CommandArgs&) {
  auto& holder = app.state<SafeUpdate>();
  const UpdateSnapshot snapshot = holder.snapshot();
  if (const auto* ready = std::get_if<update_state::Ready>(&snapshot.state)) {
    update_state::Ready later = *ready;
    later.blocked.reset();
    holder.set(app, std::move(later));
  }
  return nullptr;
}

Answer update_pending_revert(shell::App& app, const json::CommandArgs&) {
  const auto& layout = app.state<SafeUpdate>().layout();
  if (!layout) return nullptr;
  const auto revert = brevol_backup::state::read(*layout).revert;
  if (!revert) return nullptr;
  OrderedJson out = OrderedJson::object();
  out["by"] = revert->by;
  out["verifier"] = optional_text(revert->verifier);
  out["from"] = optional_text(revert->from);
  out["to"] = revert->to;
  out["at"] = revert_time_text(revert->at);
  // Only after a revert that put the install-time database back, so the
  // answer of every other revert stays as it was.
  if (revert->database_kept_as) out["databaseKeptAs"] = *revert->database_kept_as;
  return out;
}

Answer update_ack_revert(shell::App& app, const json::CommandArgs& args) {
  const auto& layout = app.state<SafeUpdate>().layout();
  if (!layout) return std::unexpected(std::string(no_app_data_dir));
  auto text = args.required<std::string>("at");
  if (!text) return std::unexpected(text.error());
  // Read as the record is, so that every time shown can be acknowledged.
  auto at = brevol_backup::instant::parse(*text);
  if (!at) return std::unexpected(fmt::format("not a revert time ({}): {}", *text, at.error()));
  auto cleared = brevol_backup::state::ack_revert(*layout, *at);
  if (!cleared) return std::unexpected(cleared.error().display());
  return *cleared;
}

Answer update_open_recovery(shell::App& app, const json::CommandArgs&) {
  const OrderedJson not_installed = {{"ok", false}, {"reason", "not_installed"}};
  const auto& layout = app.state<SafeUpdate>().layout();
  if (!layout) return not_installed;
  const auto program = recovery_program(*layout);
  if (!db::has_metadata(program)) return not_installed;
  if (auto started = start_program(program, {}); !started) {
    log::error(log_target, "safe update: could not open the recovery ({}): {}", program.string(),
               started.error().display());
    return not_installed;
  }
  return OrderedJson{{"ok", true}};
}

}  // namespace

dispatcher::CommandTable commands() {
  using dispatcher::AsTask;
  using dispatcher::OnMain;
  return {
      {"update_install_now", AsTask(update_install_now)},
      {"update_revert", AsTask(update_revert)},
      {"update_status", OnMain(update_status)},
      {"update_start", OnMain(update_start)},
      {"update_later", OnMain(update_later)},
      {"update_pending_revert", OnMain(update_pending_revert)},
      {"update_ack_revert", OnMain(update_ack_revert)},
      {"update_open_recovery", OnMain(update_open_recovery)},
  };
}

}  // namespace brevol::safe_update
