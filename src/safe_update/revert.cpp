#include "safe_update/revert.h"

#include "runtime/timers.h"
#include "safe_update/blockers.h"
#include "safe_update/install_platform.h"
#include "safe_update/recovery_launch.h"
#include "safe_update/refusal.h"
#include "safe_update/safe_update.h"
#include "safe_update/update_claim.h"
#include "safe_update/version.h"
#include "state.h"
#include "support/log.h"

namespace brevol::safe_update {

namespace {

using dispatcher::Answer;
using json::OrderedJson;

constexpr std::string_view log_target = "brevol_pos_lib::safe_update";

// Its own task, so that the answer leaves before the host ends.
asio::awaitable<void> end_after(shell::App& app, std::chrono::milliseconds delay) {
  co_await runtime::sleep_for(delay);
  app.run_on_main([&app] { app.exit(0); });
}

}  // namespace

asio::awaitable<Answer> update_revert(shell::App& app, json::CommandArgs args) {
  auto request = args.required<RevertRequest>("request");
  if (!request) co_return std::unexpected(request.error());
  auto& holder = app.state<SafeUpdate>();
  // Before anything else: the one refused must not have read or touched
  // the backups, the database or the program the other is changing.
  auto claim = UpdateClaim::take(holder, BlockedReason::revert_underway);
  if (!claim) co_return refused({claim.error()});
  const auto& layout = holder.layout();
  if (!layout) co_return std::unexpected(std::string(no_app_data_dir));

  const auto previous = read_previous(*layout);
  if (!previous) co_return refused({BlockedReason::no_previous});
  if (!request->confirmed) co_return refused({});
  if (request->minimum_version) {
    holder.lock()->snapshot.minimum_version = request->minimum_version;
    if (version_below(previous->version, *request->minimum_version))
      co_return refused({BlockedReason::below_minimum});
  }
  auto blocked = co_await till_blockers(app, *layout);
  const auto parked = co_await count(app, *layout, std::string(count_parked_carts));
  if (!parked || *parked != 0) blocked.push_back(BlockedReason::parked_sales);
  if (!blocked.empty()) co_return refused(blocked);

  // The recovery program records the revert as from the version that came
  // up last. This one has, as its page asks for the revert; without this
  // note the record would name whatever an earlier install or revert left.
  const std::string running = holder.snapshot().current;
  if (auto marked = brevol_backup::state::mark_came_up(*layout, running); !marked)
    log::warn(log_target, "safe update: could not note {} as the version reverted from: {}", running,
              marked.error().display());
  if (auto started = guard::launch_recovery(*layout, brevol_backup::failure::FailureCode::Revert, std::nullopt);
      !started) {
    holder.set(app, update_state::Failed{FailureReason::revert_failed, started.error().display(), true});
    co_return OrderedJson{{"ok", false}, {"failed", word(FailureReason::revert_failed)}};
  }
  claim->keep();
  log::info(log_target, "safe update: reverting to {}", previous->version);
  holder.set(app, update_state::Restarting{previous->version});
  app.runtime().spawn(end_after(app, app.state<InstallPlatform>().end_after_revert));
  co_return OrderedJson{{"ok", true}};
}

}  // namespace brevol::safe_update

brevol::json::Read<brevol::safe_update::RevertRequest>
brevol::json::Reader<brevol::safe_update::RevertRequest>::read(const Json& value) {
  using safe_update::RevertRequest;
  static const RecordSpec<RevertRequest> spec{
      "RevertRequest",
      {required("confirmed", &RevertRequest::confirmed),
       optional_may_end("minimumVersion", &RevertRequest::minimum_version)}};
  return read_record(value, spec);
}
