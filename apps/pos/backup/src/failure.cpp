/*
 * Maps FailureCode to and from its stored word and its debug name through one table indexed by the
 * enum's value, so the table's order must match the enum's. parse compares each word exactly and
 * casts the matching index back; names_of uses at(), which throws std::out_of_range for a value
 * beyond the five entries.
 */
#include "failure.h"

#include <array>
#include <cstddef>

namespace brevol_backup::failure {

namespace {

struct Names {
  std::string_view word;
  std::string_view debug;
};

// In the order of FailureCode.
constexpr std::array<Names, 5> names{{
    {"first_start_failed", "FirstStartFailed"},
    {"start_failed", "StartFailed"},
    {"migration_failed", "MigrationFailed"},
    {"install_failed", "InstallFailed"},
    {"revert", "Revert"},
}};

const Names& names_of(FailureCode code) { return names.at(static_cast<std::size_t>(code)); }

}  // namespace

std::optional<FailureCode> parse(std::string_view word) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].word == word) return static_cast<FailureCode>(i);
  }
  return std::nullopt;
}

std::string_view as_str(FailureCode code) { return names_of(code).word; }

std::string_view debug_name(FailureCode code) { return names_of(code).debug; }

}  // namespace brevol_backup::failure
