// update_install_now: installs the update the check task left waiting, once
// the till is idle, after a database snapshot and a complete install backup
// of the running version, with the pending install recorded for the
// start-up guard; then restarts the host into the new version. A task of
// the runtime; the backup and the install run on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "command_table.h"
#include "layout.h"

namespace brevol::safe_update {

struct TillBusy {
  bool sale_open = false;
  bool payment_open = false;
};

asio::awaitable<dispatcher::Answer> update_install_now(shell::App& app, json::CommandArgs args);

// The install backup of the running version and the pending install of the
// target; answers the install folder, or the error text to show.
asio::awaitable<std::expected<std::filesystem::path, std::string>> backup_at_install(
    shell::App& app, brevol_backup::layout::Layout layout, std::string current, std::string target);

}  // namespace brevol::safe_update

template <>
struct brevol::json::Reader<brevol::safe_update::TillBusy> {
  static Read<brevol::safe_update::TillBusy> read(const Json& value);
};
