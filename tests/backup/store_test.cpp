/*
 * Tests store::current and store::program_matches. store::current picks the backup under the
 * layout's backups folder whose manifest has the latest creation time. store::program_matches
 * checks a manifest's "install/" entries against the installed folder. The first fixture writes
 * manifests into named folders in a fresh temporary tree and asks current through a helper that
 * fails the test on any error. The second fixture installs two files, hashes them with
 * copy::hash_file and lists them, so each test changes one thing and expects a mismatch.
 */
#include "store.h"

#include <gtest/gtest.h>

#include <string>

#include "copy.h"
#include "hash.h"
#include "temp_tree.h"

namespace brevol_backup::store {
namespace {

using namespace std::chrono;
using manifest::Manifest;
using testing_tree::TempTree;
using testing_tree::write_file;

// A fixed time point; tests shift it by a nanosecond or an hour so that backups are ordered by
// creation time alone.
const auto march_first = sys_days{2025y / March / 1} + 10h;

// Builds the smallest manifest these tests need: only version and created_at vary, and the other
// fields get fixed values.
Manifest made_at(std::string version, system_clock::time_point created_at) {
  Manifest m;
  m.version = std::move(version);
  m.created_at = created_at;
  m.platform = "linux";
  m.installer.url = "https://releases.example/pos/x/Brevol.app.tar.gz";
  return m;
}

class CurrentTest : public testing::Test {
 protected:
  std::filesystem::path backups() const { return tree / "backups"; }
  void backup(const std::string& folder, const Manifest& m) const {
    std::filesystem::create_directories(backups() / folder);
    ASSERT_TRUE(m.write(backups() / folder));
  }
  // An error fails the test here but comes back as "no backup", so the caller still gets a plain
  // optional to check.
  std::optional<Backup> found() const {
    auto result = current(layout);
    EXPECT_TRUE(result) << result.error().display();
    return result ? std::move(*result) : std::nullopt;
  }

  TempTree tree;
  // The layout is rooted at the temporary folder, so backups() names the same folder that current
  // lists.
  layout::Layout layout{tree.root()};
};

TEST_F(CurrentTest, NoBackupsFolderIsNoBackup) { EXPECT_FALSE(found()); }

// Dot-named folders such as ".incoming-" and ".hidden" are not backups, but a folder set aside as
// ".replaced-" still counts.
TEST_F(CurrentTest, AnIncomingFolderIsNoBackupButAnEarlierOneSetAsideIs) {
  backup(".incoming-0.4.9", made_at("0.4.9", march_first));
  backup(".hidden", made_at("0.4.9", march_first));
  EXPECT_FALSE(found());
  backup(".replaced-0.4.8", made_at("0.4.8", march_first));
  const auto newest = found();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->dir, backups() / ".replaced-0.4.8");
  EXPECT_EQ(newest->manifest.version, "0.4.8");
}

// An empty folder, an empty manifest, a manifest missing required fields and a plain file are all
// passed over without making current fail.
TEST_F(CurrentTest, FoldersWithoutAReadableManifestAndPlainFilesAreSkipped) {
  std::filesystem::create_directories(backups() / "0.4.5");
  write_file(backups() / "0.4.6/manifest.json", "");
  write_file(backups() / "0.4.7/manifest.json", R"({"schema": 1, "version": "0.4.7"})");
  write_file(backups() / "0.4.9", "not a folder");
  EXPECT_FALSE(found());
  backup("0.4.8", made_at("0.4.8", march_first));
  const auto newest = found();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->manifest.version, "0.4.8");
}

// By name the order would be 0.4.8, 0.4.9, 0.5.0, but 0.4.8 was created one nanosecond after
// 0.5.0, so it wins.
TEST_F(CurrentTest, TheLaterCreationTimeWinsWhateverTheNames) {
  backup("0.5.0", made_at("0.5.0", march_first));
  backup("0.4.8", made_at("0.4.8", march_first + 1ns));
  backup("0.4.9", made_at("0.4.9", march_first - 1h));
  EXPECT_EQ(found()->manifest.version, "0.4.8");
}

// With equal times the winner is whichever entry directory_iterator lists first, so the test asks
// the iterator rather than assuming alphabetical order.
TEST_F(CurrentTest, OnEqualTimesTheFirstListedStays) {
  backup("a", made_at("a", march_first));
  backup("b", made_at("b", march_first));
  backup("c", made_at("c", march_first));
  const auto first_listed = std::filesystem::directory_iterator(backups())->path();
  EXPECT_EQ(found()->dir, first_listed);
}

// A symbolic link in the backups folder is followed to the manifest it points at.
TEST_F(CurrentTest, ALinkToABackupFolderCounts) {
  std::filesystem::create_directories(tree / "elsewhere");
  ASSERT_TRUE(made_at("0.4.8", march_first).write(tree / "elsewhere"));
  std::filesystem::create_directories(backups());
  std::filesystem::create_directory_symlink(tree / "elsewhere", backups() / "0.4.8");
  EXPECT_EQ(found()->manifest.version, "0.4.8");
}

// A missing backups folder means no backup, but a file in its place makes listing fail, and the
// error carries the system's message.
TEST_F(CurrentTest, AFolderThatCannotBeListedIsAnError) {
  write_file(backups(), "a file where the folder should be");
  const auto result = current(layout);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "listing the backups folder: Not a directory");
}

class ProgramMatchesTest : public testing::Test {
 protected:
  void SetUp() override {
    write_file(tree / "app/bin/brevol", "program", 0755);
    write_file(tree / "app/share/data.txt", "data");
    manifest = made_at("0.4.8", march_first);
    manifest.install_dir = (tree / "app").string();
    // This "data/" entry matches nothing on disk, yet the first test still passes, which shows
    // that only "install/" entries are compared.
    manifest.files.push_back({"data/display-size.json", 3, std::string(64, '0')});
    for (const auto* relative : {"bin/brevol", "share/data.txt"}) {
      const auto hashed = copy::hash_file(tree / "app" / relative);
      ASSERT_TRUE(hashed);
      // Real sizes and digests, listed under "install/" plus the path relative to install_dir.
      manifest.files.push_back({std::string("install/") + relative, hashed->size, hashed->sha256});
    }
  }

  TempTree tree;
  Manifest manifest;
};

TEST_F(ProgramMatchesTest, TheInstalledProgramStillMatches) { EXPECT_TRUE(program_matches(manifest)); }

// Only listed files are compared, so an unlisted file in the install folder changes nothing.
TEST_F(ProgramMatchesTest, AnExtraInstalledFileIsNotLookedAt) {
  write_file(tree / "app/bin/new", "x");
  EXPECT_TRUE(program_matches(manifest));
}

// A manifest with no install folder, or with no "install/" entries at all, does not count as
// matching even though nothing in it disagrees.
TEST_F(ProgramMatchesTest, NoInstallFolderOrNoProgramFilesIsNo) {
  auto without_folder = manifest;
  without_folder.install_dir.reset();
  EXPECT_FALSE(program_matches(without_folder));
  auto without_program = manifest;
  std::erase_if(without_program.files, [](const auto& f) { return f.path.starts_with("install/"); });
  EXPECT_FALSE(program_matches(without_program));
}

// Uppercasing the digest of a real file makes it fail, so digests are compared as exact text.
TEST_F(ProgramMatchesTest, ADigestInCapitalsIsADifferentText) {
  for (auto& c : manifest.files[1].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(program_matches(manifest));
}

// The replacement has the same length but different bytes, so the check hashes the contents rather
// than trusting the size.
TEST_F(ProgramMatchesTest, AReplacedFileOfTheSameSizeIsNo) {
  write_file(tree / "app/bin/brevol", "PROGRAM", 0755);
  EXPECT_FALSE(program_matches(manifest));
}

TEST_F(ProgramMatchesTest, AMissingFileIsNo) {
  std::filesystem::remove(tree / "app/share/data.txt");
  EXPECT_FALSE(program_matches(manifest));
}

}  // namespace
}  // namespace brevol_backup::store
