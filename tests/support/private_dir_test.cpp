/*
 * Checks that make_private_dir creates each missing folder on the way with mode 0700 whatever the
 * umask. It leaves an existing parent's mode alone, tightens an existing folder to 0700, and
 * refuses anything that is not a directory. A symlink counts as not a directory, and its target is
 * left untouched.
 */
#include "support/private_dir.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace brevol::paths {
namespace {

namespace fs = std::filesystem;

// lstat reports a link's own mode rather than its target's. The 07777 mask drops the file-type
// bits and keeps the permission, setuid, setgid and sticky bits. EXPECT is used instead of ASSERT
// because ASSERT cannot be used in a function that returns a value.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(PrivateDir, MadeFoldersArePrivateWhateverTheUmaskAndParentsAreLeftAlone) {
  brevol_testing::TempDir root;
  fs::create_directory(root / "shared");
  fs::permissions(root / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
  // A 0700 result under this umask shows the mode is set by make_private_dir itself. The umask is
  // put back before any ASSERT, so a failed check cannot leave it in place for later tests.
  const mode_t saved = ::umask(0277);  // would leave made folders unwritable
  auto made = make_private_dir(root / "shared" / "a" / "b");
  ::umask(saved);
  ASSERT_TRUE(made) << made.error().display();
  // 0755 is the mode given above (owner all, group and others read and execute), so the parent was
  // not tightened.
  EXPECT_EQ(mode_of(root / "shared"), 0755u);
  EXPECT_EQ(mode_of(root / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "shared" / "a" / "b"), 0700u);
}

TEST(PrivateDir, AnExistingFolderOpenToOthersIsClosed) {
  brevol_testing::TempDir root;
  fs::create_directory(root / "ours");
  // fs::perms::all is 0777.
  fs::permissions(root / "ours", fs::perms::all);
  ASSERT_TRUE(make_private_dir(root / "ours"));
  EXPECT_EQ(mode_of(root / "ours"), 0700u);
}

TEST(PrivateDir, RefusesWhatIsNotARealFolder) {
  brevol_testing::TempDir root;
  std::ofstream(root / "file") << "x";
  fs::create_directory(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "link");
  const unsigned target_mode = mode_of(root / "elsewhere");
  struct Case {
    fs::path dir;
    fs::path told;
    std::string reason;
  };
  // The last case fails while walking down through a regular file. The message still names the
  // whole path that was asked for.
  const Case cases[] = {
      {root / "file", root / "file", "Not a directory"},
      {root / "link", root / "link", "Not a directory"},
      {root / "file" / "below", root / "file" / "below", "Not a directory"},
  };
  for (const Case& c : cases) {
    auto made = make_private_dir(c.dir);
    ASSERT_FALSE(made) << c.dir;
    EXPECT_EQ(made.error().display(), "creating " + c.told.string() + ": " + c.reason);
  }
  // The link was refused without a chmod passing through it to the folder it points at.
  EXPECT_EQ(mode_of(root / "elsewhere"), target_mode) << "the link's target was changed";
}

}  // namespace
}  // namespace brevol::paths
