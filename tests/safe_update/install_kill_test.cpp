// The till's install killed with SIGKILL at each of its file-system steps,
// then started again as the shop would start it: the program in the install
// folder, whose first step is the start-up guard (its test driver), which
// may hand over to the real brevol-recovery. Every start must end in a till
// that opens, 0.4.9 or 0.5.0, whole, with the day's sales.
#include <csignal>

#include <gtest/gtest.h>

#include "install_shop.h"
#include "restore.h"
#include "state.h"
#include "store.h"
#include "tree.h"

namespace brevol::safe_update {
namespace {

using brevol_testing::read_file;
using testing::Shop;

// What the next start found: the program whole, its version opened, the
// sale kept, no restore half done, and the install state fit for the
// version that runs.
void expect_opened_whole(const Shop& shop, const std::string& output) {
  const auto program = testing::tree_of(shop.folder);
  const bool is_new = program == shop.new_program;
  EXPECT_TRUE(is_new || program == shop.old_program) << "a mix of both programs";
  EXPECT_EQ(read_file(shop.starts), is_new ? "0.5.0\n" : "0.4.9\n") << output;
  EXPECT_EQ(shop.sqlite("SELECT id, total FROM day_sales;"), "1|1250\n");
  EXPECT_FALSE(brevol_backup::restore::restore_in_progress(shop.layout).value_or(true));

  const auto pending = brevol_backup::state::read(shop.layout).pending;
  if (is_new) {
    // Counted as 0.5.0's first start, so a failing 0.5.0 is still caught.
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->target, "0.5.0");
    EXPECT_EQ(pending->attempts, 1u);
  } else if (pending) {
    // Left for a later start to cancel, once it sees the program is the
    // one backed up.
    EXPECT_EQ(pending->attempts, 0u);
    const auto newest = brevol_backup::store::current(shop.layout);
    ASSERT_TRUE(newest && *newest);
    EXPECT_EQ((*newest)->manifest.version, "0.4.9");
    EXPECT_TRUE(brevol_backup::store::program_matches((*newest)->manifest));
  }
}

// Shard k of the steps k+1, k+1+shards, ...: the shards run side by side.
class InstallKilled : public ::testing::TestWithParam<long> {};
constexpr long shards = 8;

TEST_P(InstallKilled, AtAnyStepTheNextStartOpensTheOldOrTheNewVersionWhole) {
  constexpr long most_steps = 1000;
  Shop shop;
  long step = GetParam() + 1;
  for (; step <= most_steps; step += shards) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    shop.reset();
    const auto installed = shop.install(step);
    const bool finished = installed.status != 128 + SIGKILL;
    if (finished) {
      // The install restarted into 0.5.0: that start was the next one.
      EXPECT_EQ(installed.status, 0) << installed.out;
      expect_opened_whole(shop, installed.out);
    } else {
      EXPECT_EQ(shop.start_till().status, 0);
      expect_opened_whole(shop, installed.out);
      // Whatever the killed install left, the next one goes through.
      std::filesystem::remove(shop.starts);
      const auto again = shop.install(0);
      EXPECT_EQ(again.status, 0) << again.out;
      EXPECT_EQ(testing::tree_of(shop.folder), shop.new_program);
      EXPECT_EQ(read_file(shop.starts), "0.5.0\n") << again.out;
    }
    if (finished || ::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(step, shards) << "the kill never happened: the steps were not counted";
  EXPECT_LE(step, most_steps) << "the install never finished within the steps tried";
}

INSTANTIATE_TEST_SUITE_P(Shards, InstallKilled, ::testing::Range(0L, shards));

}  // namespace
}  // namespace brevol::safe_update
