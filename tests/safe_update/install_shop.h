// A shop running 0.4.9 from an install folder, for the tests that run the
// till's install as a real process (its driver): the program of each version
// is a script that runs the start-up guard (its driver) as the till's first
// step and notes the version when the guard lets it open.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "layout.h"
#include "process.h"
#include "state.h"
#include "tree.h"
#include "writer.h"

namespace brevol::safe_update::testing {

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
  Tree old_program;
  Tree new_program;
  Tree previous_program;  // once came_over_0_4_8

  Shop() {
    for (const char* name : {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
      env.push_back(std::string(name) + "=" + (root / "home").string());
    env.push_back("XDG_DATA_HOME=" + data_home.string());

    write_tree(folder, {{"bin/brevol-pos", till("0.4.9"), std::filesystem::perms(0755)},
                        {"lib/engine.so", "engine of 0.4.9"}});
    std::filesystem::copy_file(BREVOL_RECOVERY, folder / "bin" / "brevol-recovery");
    old_program = tree_of(folder);

    const auto release = root / "release";
    write_tree(release, {{"bin/brevol-pos", till("0.5.0"), std::filesystem::perms(0755)},
                                  {"bin/brevol-recovery", "recovery of 0.5.0", std::filesystem::perms(0755)},
                                  {"lib/engine.so", "engine of 0.5.0"},
                                  {"share/only-in-0.5.0", "x"}});
    new_program = tree_of(release);
    tar_gz_of(release, archive);

    // 0.4.9's first start makes the till database; a sale goes in.
    write_tree(layout.root(), {{"brevol-offline.db", ""}});
    EXPECT_EQ(start_till().status, 0);
    sqlite("CREATE TABLE day_sales (id INTEGER PRIMARY KEY, total INTEGER); INSERT INTO day_sales VALUES (1, 1250);");
    std::filesystem::remove(starts);
    EXPECT_EQ(run({"cp", "-a", root.string(), as_made().string()}).status, 0);
  }

  std::filesystem::path as_made() const { return scratch / "as-made"; }

  void reset() const {
    std::filesystem::remove_all(root);
    EXPECT_EQ(run({"cp", "-a", as_made().string(), root.string()}).status, 0);
  }

  // The program of a version: its guard, then, when the guard lets it
  // through, it opens. A hand-over's chain shares the output, so whoever
  // reads it to the end waits for the chain.
  std::string till(const std::string& version) const {
    return "#!/bin/sh\nverdict=$('" BREVOL_GUARD_DRIVER "' " + version + ")\ncase \"$verdict\" in *\"verdict proceed\"*) echo " +
           version + " >> '" + starts.string() + "';; esac\n";
  }

  Finished start_till() const { return run({(folder / "bin" / "brevol-pos").string()}, env); }

  // `also` is the install driver's word for a revert asked with the install.
  Finished install(long kill_at, const std::string& also = "") const {
    auto run_env = env;
    run_env.push_back("BREVOL_KILL_AT=" + std::to_string(kill_at));
    std::vector<std::string> argv{"sh", "-c", "exec \"$@\" 2>&1", "sh", BREVOL_INSTALL_DRIVER,
                                  (folder / "bin" / "brevol-pos").string(), archive.string()};
    if (!also.empty()) argv.push_back(also);
    return run(argv, run_env);
  }

  // 0.4.9 came in over 0.4.8, whose install backup is the one a revert
  // restores, and came up; the recovery program is in place, as that
  // install put it there.
  void came_over_0_4_8() {
    const auto current = root / "program-of-0.4.9";
    std::filesystem::rename(folder, current);
    write_tree(folder, {{"bin/brevol-pos", till("0.4.8"), std::filesystem::perms(0755)},
                        {"lib/engine.so", "engine of 0.4.8"}});
    previous_program = tree_of(folder);
    auto written = brevol_backup::writer::BackupWriter(layout, "0.4.8", brevol_backup::manifest::Reason::AppUpdate)
                       .write({.install_dir = folder});
    EXPECT_TRUE(written) << written.error().display();
    std::filesystem::remove_all(folder);
    std::filesystem::rename(current, folder);
    EXPECT_TRUE(brevol_backup::state::mark_came_up(layout, "0.4.9"));
    std::filesystem::copy_file(BREVOL_RECOVERY, layout.recovery_dir() / "brevol-recovery");
  }

  std::string sqlite(const std::string& sql) const {
    const auto done = run({BREVOL_SQLITE_SHELL, (layout.root() / "brevol-offline.db").string(), sql});
    EXPECT_EQ(done.status, 0) << done.out;
    return done.out;
  }
};

}  // namespace brevol::safe_update::testing
