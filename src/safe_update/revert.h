// update_revert: goes back to the version of the newest install backup by
// handing over to the recovery program, which restores it once this host
// has ended; the host ends shortly after answering. A task of the runtime.
#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "command_table.h"

namespace brevol::safe_update {

struct RevertRequest {
  bool confirmed = false;
  std::optional<std::string> minimum_version;
};

asio::awaitable<dispatcher::Answer> update_revert(shell::App& app, json::CommandArgs args);

}  // namespace brevol::safe_update

template <>
struct brevol::json::Reader<brevol::safe_update::RevertRequest> {
  static Read<brevol::safe_update::RevertRequest> read(const Json& value);
};
