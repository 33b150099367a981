// The till's install killed with SIGKILL at each of its file-system steps,
// then started again as the shop would start it: the program in the install
// folder, whose first step is the start-up guard (its test driver), which
// may hand over to the real brevol-recovery. Every start must end in a till
// that opens, 0.4.9 or 0.5.0, whole, with the day's sales.
#include <csignal>

#include <gtest/gtest.h>

#include "config.h"
#include "process.h"
#include "restore.h"
#include "state.h"
#include "store.h"
#include "tree.h"

namespace brevol::safe_update {
namespace {

using brevol_testing::read_file;
using std::filesystem::perms;

// A shop running 0.4.9 from an install folder, with a real till database
// holding a sale, and the archive of 0.5.0 downloaded; reset() puts it back
// as it was made.
struct Shop {
  brevol_testing::TempDir scratch;
  std::filesystem::path root = scratch / "shop";  // every path below names it
  std::filesystem::path data_home = root / "xdg";
  brevol_backup::layout::Layout layout{data_home / config::identifier};
  std::filesystem::path folder = root / "opt" / "Brevol";
  std::filesystem::path starts = root / "starts";  // one line per till that opened: its version
  std::filesystem::path archive = root / "update.tar.gz";
  std::vector<std::string> env;
  testing::Tree old_program;
  testing::Tree new_program;

  Shop() {
    for (const char* name : {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
      env.push_back(std::string(name) + "=" + (root / "home").string());
    env.push_back("XDG_DATA_HOME=" + data_home.string());

    testing::write_tree(folder, {{"bin/brevol-pos", till("0.4.9"), perms(0755)}, {"lib/engine.so", "engine of 0.4.9"}});
    std::filesystem::copy_file(BREVOL_RECOVERY, folder / "bin" / "brevol-recovery");
    old_program = testing::tree_of(folder);

    const auto release = root / "release";
    testing::write_tree(release, {{"bin/brevol-pos", till("0.5.0"), perms(0755)},
                                  {"bin/brevol-recovery", "recovery of 0.5.0", perms(0755)},
                                  {"lib/engine.so", "engine of 0.5.0"},
                                  {"share/only-in-0.5.0", "x"}});
    new_program = testing::tree_of(release);
    testing::tar_gz_of(release, archive);

    // 0.4.9's first start makes the till database; a sale goes in.
    testing::write_tree(layout.root(), {{"brevol-offline.db", ""}});
    EXPECT_EQ(start_till().status, 0);
    sqlite("CREATE TABLE day_sales (id INTEGER PRIMARY KEY, total INTEGER); INSERT INTO day_sales VALUES (1, 1250);");
    std::filesystem::remove(starts);
    EXPECT_EQ(testing::run({"cp", "-a", root.string(), as_made().string()}).status, 0);
  }

  std::filesystem::path as_made() const { return scratch / "as-made"; }

  void reset() const {
    std::filesystem::remove_all(root);
    EXPECT_EQ(testing::run({"cp", "-a", as_made().string(), root.string()}).status, 0);
  }

  // The program of a version: its guard, then, when the guard lets it
  // through, it opens. A hand-over's chain shares the output, so whoever
  // reads it to the end waits for the chain.
  std::string till(const std::string& version) const {
    return "#!/bin/sh\nverdict=$('" BREVOL_GUARD_DRIVER "' " + version + ")\ncase \"$verdict\" in *\"verdict proceed\"*) echo " +
           version + " >> '" + starts.string() + "';; esac\n";
  }

  testing::Finished start_till() const { return testing::run({(folder / "bin" / "brevol-pos").string()}, env); }

  testing::Finished install(long kill_at) const {
    auto run_env = env;
    run_env.push_back("BREVOL_KILL_AT=" + std::to_string(kill_at));
    return testing::run({"sh", "-c", "exec \"$@\" 2>&1", "sh", BREVOL_INSTALL_DRIVER, (folder / "bin" / "brevol-pos").string(),
                         archive.string()},
                        run_env);
  }

  std::string sqlite(const std::string& sql) const {
    const auto done = testing::run({BREVOL_SQLITE_SHELL, (layout.root() / "brevol-offline.db").string(), sql});
    EXPECT_EQ(done.status, 0) << done.out;
    return done.out;
  }
};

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
