/*
 * Checks that each failure code has a snake_case word, which as_str writes and parse reads back,
 * and a CamelCase debug name that parse does not accept. One value-parameterized suite walks every
 * code listed here. A second suite feeds parse texts that must give no code.
 */
#include "failure.h"

#include <gtest/gtest.h>

namespace brevol_backup::failure {
namespace {

struct CodeCase {
  FailureCode code;
  std::string_view word;
  std::string_view debug;
};

class FailureCodeTest : public testing::TestWithParam<CodeCase> {};

TEST_P(FailureCodeTest, WordAndDebugNameRoundTrip) {
  const auto& c = GetParam();
  EXPECT_EQ(as_str(c.code), c.word);
  EXPECT_EQ(debug_name(c.code), c.debug);
  // parse must undo as_str, so a word written out reads back as the same code.
  EXPECT_EQ(parse(c.word), c.code);
}

INSTANTIATE_TEST_SUITE_P(Codes, FailureCodeTest,
                         testing::Values(CodeCase{FailureCode::FirstStartFailed, "first_start_failed", "FirstStartFailed"},
                                         CodeCase{FailureCode::StartFailed, "start_failed", "StartFailed"},
                                         CodeCase{FailureCode::MigrationFailed, "migration_failed", "MigrationFailed"},
                                         CodeCase{FailureCode::InstallFailed, "install_failed", "InstallFailed"},
                                         CodeCase{FailureCode::Revert, "revert", "Revert"}));

class ParseRefusalTest : public testing::TestWithParam<std::string> {};

TEST_P(ParseRefusalTest, AnyOtherTextIsNoCode) { EXPECT_EQ(parse(GetParam()), std::nullopt); }

// parse matches the whole word exactly, so each of these gives nullopt: a debug name, another
// letter case, a blank on either side, hyphens for underscores, and a trailing NUL. The last
// string is built with an explicit length of seven so that the NUL stays in it.
INSTANTIATE_TEST_SUITE_P(Words, ParseRefusalTest,
                         testing::Values("Revert", " revert", "revert ", "restart", "", "FirstStartFailed",
                                         "first-start-failed", std::string{"revert\0", 7}));

}  // namespace
}  // namespace brevol_backup::failure
