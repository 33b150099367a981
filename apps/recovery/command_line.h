// The recovery program's command line, as the till starts it:
//   brevol-recovery restore --wait-pid <pid> --reason <failure code> [--detail <text>]
// and with no arguments at all, when staff open it from the till.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "failure.h"

namespace brevol::recovery {

struct RestoreCommand {
  pid_t wait_pid = 0;
  brevol_backup::failure::FailureCode reason = brevol_backup::failure::FailureCode::InstallFailed;
  std::optional<std::string> detail;
};

struct OpenCommand {};

using Command = std::variant<OpenCommand, RestoreCommand>;

// The error names what is wrong with the arguments.
std::expected<Command, std::string> parse_command_line(const std::vector<std::string>& arguments);

}  // namespace brevol::recovery
