// Why the till hands over to the recovery program. The word is the stored and
// command-line form; the debug name is what the start-up guard's notes show.
#pragma once

#include <optional>
#include <string_view>

namespace brevol_backup::failure {

enum class FailureCode { FirstStartFailed, StartFailed, MigrationFailed, InstallFailed, Revert };

// Exactly one of the words: same case, nothing around it.
std::optional<FailureCode> parse(std::string_view word);
std::string_view as_str(FailureCode code);
std::string_view debug_name(FailureCode code);

}  // namespace brevol_backup::failure
