// The till's start-up chain as real processes on a small file system that
// fills up: the start-up guard (its test driver, as each version's first
// step) and the real brevol-recovery, which finds too little room for what
// it puts back. Each start must end; once there is room again, the next
// start finishes the restore, and the version it put back opens showing what
// finally happened.
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "config.h"
#include "shop.h"
#include "state.h"
#include "writer.h"

namespace brevol::recovery {
namespace {

using brevol_testing::read_file;

// A tmpfs of its own for this test process and everything it starts; the
// rest of the machine never sees it.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, std::uintmax_t size) : at_(at) {
    std::filesystem::create_directories(at);
    const std::string options = "size=" + std::to_string(size);
    mounted_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

  // Fills the disk until only `left` bytes are free.
  void fill_leaving(std::uintmax_t left) {
    struct statvfs info {};
    ASSERT_EQ(::statvfs(at_.c_str(), &info), 0);
    const std::uintmax_t free = info.f_bavail * info.f_frsize;
    ASSERT_GT(free, left);
    std::ofstream(filler(), std::ios::binary) << std::string(free - left, 'f');
  }
  void make_room() { std::filesystem::remove(filler()); }

 private:
  std::filesystem::path filler() const { return at_ / "filler"; }
  std::filesystem::path at_;
  bool mounted_ = false;
};

TEST(RecoveryOnAFullDisk, EveryStartEndsAndTheNextOneWithRoomOpensThePreviousVersion) {
  brevol_testing::TempDir temp;
  // Room for the recovery program (large in a sanitized build) and a few
  // copies of a small program.
  SmallDisk disk(temp / "disk", std::filesystem::file_size(BREVOL_RECOVERY) + (8 << 20));
  if (!disk.mounted()) GTEST_SKIP() << "this machine does not let the test mount a small file system";
  const auto data_home = temp / "disk" / "xdg";
  const brevol_backup::layout::Layout layout(data_home / config::identifier);
  const auto folder = temp / "disk" / "opt" / "Brevol";
  const auto starts = temp / "starts";  // on the big disk: one line per start of the till
  const std::string big(1 << 20, 'p');   // more than the room left once the disk is full

  // 0.4.8 came up, was backed up, and 0.4.9 went in over it.
  testing::write_tree(folder, {{"bin/brevol-pos", "#!/bin/sh\necho 0.4.8 >> '" + starts.string() + "'\n", perms(0755)},
                               {"lib/engine.so", big}});
  auto written = brevol_backup::writer::BackupWriter(layout, "0.4.8", brevol_backup::manifest::Reason::AppUpdate)
                     .write({.install_dir = folder});
  ASSERT_TRUE(written) << written.error().display();
  const auto saved_program = testing::tree_of(folder);
  std::filesystem::remove_all(folder);
  // 0.4.9 runs the guard, then aborts in its setup. Should starts chain
  // without end, it stops itself after a dozen, so the test can see it.
  testing::write_tree(folder, {{"bin/brevol-pos",
                                "#!/bin/sh\necho 0.4.9 >> '" + starts.string() + "'\n[ \"$(wc -l < '" +
                                    starts.string() + "')\" -le 12 ] || exit 0\n'" BREVOL_GUARD_DRIVER "'\nkill -ABRT $$\n",
                                perms(0755)},
                               {"lib/engine.so", "0.4.9"}});
  ASSERT_TRUE(brevol_backup::state::begin_install(layout, "0.4.8", "0.4.9"));
  std::filesystem::copy_file(BREVOL_RECOVERY, layout.recovery_dir() / "brevol-recovery");

  const std::vector<std::string> till{"sh", "-c", "exec \"$0\" 2>&1", (folder / "bin" / "brevol-pos").string()};
  const std::vector<std::string> env{"XDG_DATA_HOME=" + data_home.string()};
  auto count_starts = [&] {
    std::ifstream in(starts);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  for (int start = 1; start <= 3; ++start) EXPECT_EQ(testing::run(till, env).status, 128 + SIGABRT);

  // The fourth start hands over; the restore finds no room. Everything the
  // chain starts shares the output, so its end is the chain's end.
  disk.fill_leaving(256 * 1024);
  const auto full = testing::run(till, env);
  EXPECT_NE(full.out.find("brevol-recovery: the restore failed: "), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("No space left on device"), std::string::npos) << full.out;
  EXPECT_EQ(count_starts(), 4) << read_file(starts);
  EXPECT_TRUE(brevol_backup::state::read(layout).pending) << "the guard still acts at the next start";

  disk.make_room();
  const auto roomy = testing::run(till, env);
  EXPECT_EQ(read_file(starts), "0.4.9\n0.4.9\n0.4.9\n0.4.9\n0.4.9\n0.4.8\n") << roomy.out;
  EXPECT_EQ(testing::tree_of(folder), saved_program);
  const auto state = brevol_backup::state::read(layout);
  EXPECT_FALSE(state.pending);
  ASSERT_TRUE(state.outcome);
  EXPECT_EQ(state.outcome->version, "0.4.8");
  EXPECT_TRUE(state.outcome->restored);
  EXPECT_EQ(read_file(layout.skip_version_file()), "{\n  \"version\": \"0.4.9\"\n}");
}

// Staff asked for a revert; its first run puts 0.4.8's program back and
// then finds no room for a data file, so it starts nothing and its marker
// stays. Once room is made, the next start (0.4.8, through its guard) hands
// over, and the resumed run finishes the revert: the till that opens shows
// the revert alone, not the first run's failure.
TEST(RecoveryOnAFullDisk, ARevertResumedWithRoomOpensShowingOnlyTheRevert) {
  brevol_testing::TempDir temp;
  SmallDisk disk(temp / "disk", std::filesystem::file_size(BREVOL_RECOVERY) + (8 << 20));
  if (!disk.mounted()) GTEST_SKIP() << "this machine does not let the test mount a small file system";
  const auto data_home = temp / "disk" / "xdg";
  const brevol_backup::layout::Layout layout(data_home / config::identifier);
  const auto folder = temp / "disk" / "opt" / "Brevol";
  const auto opened = temp / "opened";  // on the big disk: what the guard let each till that opened show

  // 0.4.8, whose guard's verdict is noted when it lets the till open, kept
  // a logo larger than the room left once the disk is full.
  testing::write_tree(folder, {{"bin/brevol-pos",
                                "#!/bin/sh\n'" BREVOL_GUARD_DRIVER "' 0.4.8 | grep '^verdict' >> '" + opened.string() +
                                    "'\n",
                                perms(0755)}});
  testing::write_tree(layout.root(), {{"logos/shop.png", std::string(1 << 20, 'l')}});
  auto written = brevol_backup::writer::BackupWriter(layout, "0.4.8", brevol_backup::manifest::Reason::AppUpdate)
                     .write({.install_dir = folder});
  ASSERT_TRUE(written) << written.error().display();
  const auto saved_program = testing::tree_of(folder);
  std::filesystem::remove_all(folder);
  testing::write_tree(folder,
                      {{"bin/brevol-pos", "#!/bin/sh\necho 0.4.9 >> '" + opened.string() + "'\n", perms(0755)}});
  ASSERT_TRUE(brevol_backup::state::mark_came_up(layout, "0.4.9"));
  const auto program = layout.recovery_dir() / "brevol-recovery";
  std::filesystem::copy_file(BREVOL_RECOVERY, program);

  disk.fill_leaving(256 * 1024);
  const auto full = restore_with(program, {"--reason", "revert"});
  EXPECT_EQ(full.status, 1) << full.out;
  EXPECT_NE(full.out.find("No space left on device"), std::string::npos) << full.out;
  EXPECT_EQ(testing::tree_of(folder), saved_program);
  EXPECT_TRUE(std::filesystem::exists(layout.recovery_dir() / "restore-journal.json"));
  EXPECT_FALSE(std::filesystem::exists(opened)) << read_file(opened);
  const auto failed = brevol_backup::state::read(layout).outcome;
  EXPECT_TRUE(failed && !failed->restored) << "the first run records what it could not do";

  disk.make_room();
  const auto roomy = testing::run({"sh", "-c", "exec \"$0\" 2>&1", (folder / "bin" / "brevol-pos").string()},
                                  {"XDG_DATA_HOME=" + data_home.string()});
  EXPECT_EQ(read_file(opened), "verdict proceed outcome=none restored=0 came-up=none unverified=0\n") << roomy.out;
  EXPECT_EQ(read_file(layout.root() / "logos" / "shop.png"), std::string(1 << 20, 'l'));
  const auto state = brevol_backup::state::read(layout);
  EXPECT_FALSE(state.outcome);
  ASSERT_TRUE(state.revert);
  EXPECT_EQ(state.revert->from, "0.4.9");
  EXPECT_EQ(state.revert->to, "0.4.8");
  EXPECT_FALSE(std::filesystem::exists(layout.recovery_dir() / "restore-journal.json"));
}

}  // namespace
}  // namespace brevol::recovery
