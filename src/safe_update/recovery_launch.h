// Starting the recovery program "brevol-recovery" from the recovery folder:
// by posix_spawn with an argument list (never a shell), working in the
// folder that holds it, inheriting only standard input, output and error,
// and not waited for. A program file that another user could have put
// there, or changed, is refused before anything runs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "failure.h"
#include "layout.h"

namespace brevol::safe_update {

struct LaunchError {
  std::string text;  // the operating system's error, or why the file is refused
  const std::string& display() const { return text; }
};

std::filesystem::path recovery_program(const brevol_backup::layout::Layout& layout);

// Runs `program` with `args` after the program's name. The child is reaped
// by a thread of its own, so a host that keeps running leaves no zombie.
std::expected<void, LaunchError> start_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& args);

// "restore --wait-pid <this pid> --reason <word> [--detail <text>]"
std::vector<std::string> restore_arguments(brevol_backup::failure::FailureCode reason,
                                           const std::optional<std::string>& detail);

namespace guard {
std::expected<void, LaunchError> launch_recovery(const brevol_backup::layout::Layout& layout,
                                                 brevol_backup::failure::FailureCode reason,
                                                 const std::optional<std::string>& detail);
}  // namespace guard

}  // namespace brevol::safe_update
