// A shop for the recovery tests: 0.4.8 installed with its install backup
// written, then 0.5.0 put in its place, the till's data under a temporary
// folder laid out as the till lays it out (so the start-up guard's driver
// finds it through XDG_DATA_HOME), and the real brevol-recovery in its
// recovery folder. A small script stands in for the host of each version and
// reports its version through a FIFO when it is started.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "layout.h"
#include "safe_update/process.h"
#include "safe_update/tree.h"
#include "state.h"
#include "testing/test_limit.h"
#include "writer.h"

namespace brevol::recovery {

namespace testing = brevol::safe_update::testing;

using brevol::safe_update::testing::FileSpec;
using std::filesystem::perms;

inline void sqlite(const std::filesystem::path& database, const std::string& sql) {
  const auto done = testing::run({BREVOL_SQLITE_SHELL, database.string(), sql});
  EXPECT_EQ(done.status, 0) << done.out;
}

// A real till database: what it held under 0.4.8 when the backup was
// written, and what 0.5.0 did to it afterwards.
struct Sales {
  std::string under_0_4_8;
  std::string under_0_5_0;
};

// What 0.4.8 left: two migrations applied, no sale yet, invoice number 7 next.
inline constexpr const char* database_of_0_4_8 =
    "CREATE TABLE applied_migrations (version INTEGER PRIMARY KEY, description TEXT NOT NULL,"
    " applied_at INTEGER NOT NULL, success INTEGER NOT NULL, checksum BLOB NOT NULL);"
    "INSERT INTO applied_migrations VALUES (1, 'sales', 0, 1, x'01'), (2, 'numbers', 0, 1, x'02');"
    "CREATE TABLE sales (id TEXT); CREATE TABLE number_state (next INTEGER); INSERT INTO number_state VALUES (7);";

// Runs a restore with the recovery program given while a stand-in for the
// till still runs, then lets it end. The recovery program runs with a shop
// user's rights even when the tests run as root: root would remove a
// read-only tree that the user cannot. `launcher` comes right before the
// program (an `env` that sets variables for it alone).
inline testing::Finished restore_with(const std::filesystem::path& program, const std::vector<std::string>& options,
                                      const std::vector<std::string>& launcher = {}) {
  testing::Spawned till = testing::spawn({"sh", "-c", "read line"});
  std::vector<std::string> argv{"sh", "-c", "exec \"$@\" 2>&1", "sh"};
  if (::geteuid() == 0) argv.insert(argv.end(), {"setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"});
  argv.insert(argv.end(), launcher.begin(), launcher.end());
  argv.insert(argv.end(), {program.string(), "restore", "--wait-pid", std::to_string(till.pid)});
  argv.insert(argv.end(), options.begin(), options.end());
  testing::Spawned recovery = testing::spawn(argv);
  ::close(recovery.in);
  ::close(till.in);  // the till ends only now
  ::close(till.out);
  testing::wait_for(till.pid);
  std::string out = testing::read_until_end(recovery.out, brevol_testing::test_limit(std::chrono::seconds(120)));
  ::close(recovery.out);
  return {testing::wait_for(recovery.pid), std::move(out)};
}

struct Shop {
  brevol_testing::TempDir temp;
  std::filesystem::path data_home = temp / "xdg";
  brevol_backup::layout::Layout layout{data_home / config::identifier};
  std::filesystem::path folder = temp / "opt" / "Brevol";
  std::filesystem::path host_started = temp / "host-started";  // FIFO the stand-in host writes its version to
  testing::Tree saved_program;

  explicit Shop(bool with_backup = true, const std::optional<Sales>& sales = std::nullopt) {
    EXPECT_EQ(::mkfifo(host_started.c_str(), 0600), 0);
    install("0.4.8", {{"lib/engine.so", std::string("\x7f" "ELF\0\1", 6)}, {"share/key", "secret", perms(0600)}});
    testing::write_tree(layout.root(), {{"display-size.json", "{\"size\":1}"}});
    if (sales) {
      sqlite(database(), sales->under_0_4_8);
    } else {
      testing::write_tree(layout.root(), {{"brevol-offline.db", "database of 0.4.8"}});
    }
    if (with_backup) {
      auto written = brevol_backup::writer::BackupWriter(layout, "0.4.8", brevol_backup::manifest::Reason::AppUpdate)
                         .write({.install_dir = folder});
      EXPECT_TRUE(written) << written.error().display();
      const auto sums = testing::run({"sh", "-c", "cd '" + folder.string() + "' && find . -type f | sort | xargs sha256sum > '" +
                                                      (temp / "program.sha256").string() + "'"});
      EXPECT_EQ(sums.status, 0) << sums.out;
    }
    saved_program = testing::tree_of(folder);
    // 0.5.0 went in over it.
    std::filesystem::remove_all(folder);
    install("0.5.0", {{"lib/engine.so", "engine of 0.5.0"}, {"share/only-in-0.5.0", "x"}});
    if (sales) {
      sqlite(database(), sales->under_0_5_0);
    } else {
      testing::write_tree(layout.root(), {{"brevol-offline.db", "database of 0.5.0"}, {"brevol-offline.db-wal", "journal"}});
    }
    std::filesystem::create_directories(layout.recovery_dir());
    std::filesystem::copy_file(BREVOL_RECOVERY, program());
  }

  void install(const std::string& version, std::vector<FileSpec> files) {
    files.push_back({"bin/brevol-pos", "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\necho " + version + " > '" + host_started.string() + "'\n", perms(0755)});
    testing::write_tree(folder, files);
  }

  std::filesystem::path program() const { return layout.recovery_dir() / "brevol-recovery"; }

  // A start of the till of `version` as far as its start-up guard: the
  // guard's driver, with this shop's data. A hand-over's chain shares the
  // output, so this returns once the recovery program it started has ended.
  testing::Finished start_till(const std::string& version) const {
    return testing::run({BREVOL_GUARD_DRIVER, version}, {"XDG_DATA_HOME=" + data_home.string()});
  }
  std::filesystem::path database() const { return layout.root() / "brevol-offline.db"; }

  // Runs a restore while a stand-in for the till still runs, then lets it end
  // (restore_with, above).
  testing::Finished restore(const std::vector<std::string>& options, const std::vector<std::string>& launcher = {}) {
    return restore_with(program(), options, launcher);
  }

  // Staff reverted 0.5.0, which had come up, and the recovery program was
  // cut short at `phase`: the marker it left says so.
  void revert_cut_short(const std::string& phase) const {
    EXPECT_TRUE(brevol_backup::state::mark_came_up(layout, "0.5.0"));
    testing::write_tree(layout.recovery_dir(),
                        {{"restore-journal.json",
                          R"({"version": "0.4.8", "by": "till", "phase": ")" + phase +
                              R"(", "seq": 1, "at": "2026-12-01T10:00:00Z", "reason": "revert", "detail": null})",
                          perms(0600)}});
  }
  std::filesystem::path marker() const { return layout.recovery_dir() / "restore-journal.json"; }

  // The version the host reported when the recovery program started it.
  std::string started_version() const { return testing::recorded_call(host_started).at(0); }

  // Whether a host was started: it reports within a few seconds once the
  // recovery program has ended. A slow machine can only make this miss a
  // start, never report one that did not happen.
  bool host_was_started() const {
    const int fd = ::open(host_started.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    pollfd p{fd, POLLIN, 0};
    const bool reported =
        ::poll(&p, 1, static_cast<int>(brevol_testing::test_limit(std::chrono::seconds(3)).count())) > 0;
    ::close(fd);
    return reported;
  }

  void damage_saved_file(const std::string& path, const std::function<void(std::string&)>& damage) {
    const auto saved = shop_backup() / path;
    std::string bytes = brevol_testing::read_file(saved);
    damage(bytes);
    testing::write_tree(shop_backup(), {{path, bytes}});
  }
  std::filesystem::path shop_backup() const { return layout.backup_dir("0.4.8"); }
};

}  // namespace brevol::recovery
