/*
 * Decides whether the till is too busy for an install or revert. till_blockers first asks the
 * SafeUpdate state whether printing is under way, then counts the unsent outbox rows through
 * count, which runs the query on the runtime's blocking pool. Reasons are appended in that order.
 */
#include "safe_update/blockers.h"

#include "safe_update/db.h"
#include "safe_update/safe_update.h"
#include "shell/app.h"
#include "support/log.h"

namespace brevol::safe_update {

namespace {
constexpr std::string_view log_target = "brevol_pos_lib::safe_update";
}

asio::awaitable<std::expected<std::int64_t, std::string>> count(shell::App& app,
                                                                 brevol_backup::layout::Layout layout,
                                                                 std::string statement) {
  const auto database = layout.root() / "brevol-offline.db";
  // Capturing by reference works because run_blocking keeps this frame suspended until the query
  // returns.
  co_return co_await app.runtime().run_blocking([&] { return db::count_rows(database, statement); });
}

asio::awaitable<std::vector<BlockedReason>> till_blockers(shell::App& app, brevol_backup::layout::Layout layout) {
  std::vector<BlockedReason> blocked;
  if (co_await app.state<SafeUpdate>().printing()) blocked.push_back(BlockedReason::printing);
  auto unsent = co_await count(app, layout, std::string(count_unsent_outbox));
  // A failed read also blocks, so an outbox that cannot be checked is treated as holding unsent
  // sales.
  if (!unsent) {
    log::error(log_target, "safe update: could not read the outbox: {}", unsent.error());
    blocked.push_back(BlockedReason::outbox_unsent);
  } else if (*unsent != 0) {
    log::info(log_target, "safe update: {} offline sale(s) not sent yet", *unsent);
    blocked.push_back(BlockedReason::outbox_unsent);
  }
  co_return blocked;
}

}  // namespace brevol::safe_update
