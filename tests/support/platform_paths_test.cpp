/*
 * Checks, for each environment in the table, the data folder app_data_dir gives and the log path
 * log_file gives. SetUp sets HOME, XDG_DATA_HOME and XDG_STATE_HOME for the case through a
 * ScopedEnv, which puts the old values back when the fixture goes, so no case sees another's
 * environment.
 */
#include "support/platform_paths.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"

namespace brevol::paths {
namespace {

using std::filesystem::path;

// Each field left as nullopt unsets its variable. An empty string sets it to empty, which the
// cases treat differently.
struct Env {
  std::optional<std::string> home;
  std::optional<std::string> xdg_data;
  std::optional<std::string> xdg_state;
};

struct Case {
  const char* name;
  Env env;
  // nullopt here means the function is expected to give no path at all.
  std::optional<path> data_dir;
  std::optional<path> log;
};

class PlatformPathsTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Env& env = GetParam().env;
    env_.set("HOME", env.home);
    env_.set("XDG_DATA_HOME", env.xdg_data);
    env_.set("XDG_STATE_HOME", env.xdg_state);
  }

 private:
  brevol_testing::ScopedEnv env_;
};

TEST_P(PlatformPathsTest, FollowsXdgThenHome) {
  const auto& c = GetParam();
  EXPECT_EQ(app_data_dir("com.tarnvale.brevol"), c.data_dir);
  EXPECT_EQ(log_file("com.tarnvale.brevol", "Brevol"), c.log);
}

// The paths expected whenever HOME is used: HOME/.local/share/<identifier> for data, and
// HOME/.local/state/<identifier>/<product>.log for the log.
const path home_data = "/home/till/.local/share/com.tarnvale.brevol";
const path home_log = "/home/till/.local/state/com.tarnvale.brevol/Brevol.log";

// An XDG value is used only when it is absolute. In "RelativeXdgFallsBackToHome", XDG_DATA_HOME is
// "data", so it is passed over and HOME gives home_data. A HOME that is missing, empty or relative
// gives nothing, even beside relative XDG values. The last argument names each case after
// Case::name in the test's output.
INSTANTIATE_TEST_SUITE_P(
    Environments, PlatformPathsTest,
    testing::Values(
        Case{"HomeOnly", {"/home/till", {}, {}}, home_data, home_log},
        Case{"XdgWins", {"/home/till", "/data", "/state"}, "/data/com.tarnvale.brevol",
             "/state/com.tarnvale.brevol/Brevol.log"},
        Case{"XdgWithoutHome", {{}, "/data", "/state"}, "/data/com.tarnvale.brevol",
             "/state/com.tarnvale.brevol/Brevol.log"},
        Case{"RelativeXdgFallsBackToHome", {"/home/till", "data", "state"}, home_data, home_log},
        Case{"EmptyXdgFallsBackToHome", {"/home/till", "", ""}, home_data, home_log},
        Case{"NoHome", {{}, {}, {}}, std::nullopt, std::nullopt},
        Case{"EmptyHome", {"", {}, {}}, std::nullopt, std::nullopt},
        Case{"RelativeHome", {"home/till", {}, {}}, std::nullopt, std::nullopt},
        Case{"RelativeHomeAndXdg", {"home/till", "data", "state"}, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace brevol::paths
