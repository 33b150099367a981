// The real program launched several times at once from a stopped till, as a
// double-click or a start racing the recovery program's restart does: every
// round must end with one till running and every other launch ended with
// status 0, having handed over to it.
#include <sys/wait.h>

#include <csignal>

#include <gtest/gtest.h>

#include "config.h"
#include "safe_update/process.h"
#include "testing/temp_dir.h"
#include "testing/waits.h"

namespace brevol::testing {
namespace {

namespace process = brevol::safe_update::testing;

// Twenty rounds in all, in batches that each fit a test's time limit and
// can run side by side.
constexpr int batches = 4;
constexpr int rounds_per_batch = 5;
constexpr int launches = 5;

struct Launch {
  process::Spawned child;
  std::optional<int> status;  // set once it has ended
};

// Every per-user folder of the till in `root`, as a fresh user would have.
std::vector<std::string> private_folders(const std::filesystem::path& root) {
  return {"HOME=" + (root / "home").string(),         "XDG_DATA_HOME=" + (root / "data").string(),
          "XDG_STATE_HOME=" + (root / "state").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
          "XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_RUNTIME_DIR=" + (root / "run").string()};
}

void reap(std::vector<Launch>& all) {
  for (Launch& launch : all) {
    int status = 0;
    if (launch.status || ::waitpid(launch.child.pid, &status, WNOHANG) != launch.child.pid) continue;
    launch.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

int ended(const std::vector<Launch>& all) {
  return static_cast<int>(std::ranges::count_if(all, [](const Launch& l) { return l.status.has_value(); }));
}

class LaunchRace : public ::testing::TestWithParam<int> {};

TEST_P(LaunchRace, LaunchesAtOnceEndWithExactlyOneTillRunning) {
  for (int round = 0; round < rounds_per_batch; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    brevol_testing::TempDir home;
    // The till makes its logo cache only past the point where a second
    // start ends: the sign that the one left running is a working till.
    const auto logos = home / "data" / config::identifier / "cache" / "logos";
    std::vector<Launch> all;
    for (int i = 0; i < launches; ++i) all.push_back({process::spawn({BREVOL_POS}, private_folders(home.root()))});

    brevol_testing::wait_until(
        [&] {
          reap(all);
          const bool settled = ended(all) == launches - 1 && std::filesystem::exists(logos);
          return settled || ended(all) == launches;
        },
        std::chrono::seconds(240), std::chrono::milliseconds(20));

    EXPECT_EQ(ended(all), launches - 1) << "launches that ended; the till must be left running";
    EXPECT_TRUE(std::filesystem::exists(logos)) << "the till left running never came past its start";
    for (Launch& launch : all) {
      if (launch.status) {
        EXPECT_EQ(*launch.status, 0) << "a launch that hands over ends with status 0";
      } else {
        ::kill(launch.child.pid, SIGTERM);
        process::wait_for(launch.child.pid);
      }
      ::close(launch.child.in);
      ::close(launch.child.out);
    }
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Batches, LaunchRace, ::testing::Range(0, batches));

}  // namespace
}  // namespace brevol::testing
