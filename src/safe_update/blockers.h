// What the till itself knows keeps it busy: an unfinished print job, and
// offline requests not yet delivered to the server. An install or a revert
// is refused while either holds.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "layout.h"
#include "safe_update/snapshot.h"

namespace brevol::shell {
class App;
}

namespace brevol::safe_update {

inline constexpr std::string_view count_unsent_outbox = "SELECT COUNT(*) FROM outbox WHERE set_aside_at IS NULL";
inline constexpr std::string_view count_parked_carts = "SELECT COUNT(*) FROM local_parked_carts";

// "printing" first, then "outbox_unsent"; an outbox that cannot be read
// counts as unsent. Never fails.
asio::awaitable<std::vector<BlockedReason>> till_blockers(shell::App& app, brevol_backup::layout::Layout layout);

// db::count_rows on the layout's offline database, on the blocking pool.
asio::awaitable<std::expected<std::int64_t, std::string>> count(shell::App& app,
                                                                 brevol_backup::layout::Layout layout,
                                                                 std::string statement);

}  // namespace brevol::safe_update
