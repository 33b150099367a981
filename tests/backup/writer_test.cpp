/*
 * Tests BackupWriter, which copies the data folder, an optional web view folder, a database
 * snapshot, the install folder and an installer archive into backups/<version>, and records each
 * file's size and digest in the manifest it returns and writes. Each test builds its sources in a
 * fresh tree, runs write, and checks the result against the disk with diff and sha256sum, or
 * through store::current. The writer's free_space and lock_wait members are replaced to reach the
 * space check, the lock timeout and descriptor inheritance. swap_in and keep_only, which put a
 * finished folder in place and prune the others, are tested on their own at the end.
 */
#include "writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "store.h"
#include "temp_tree.h"

namespace brevol_backup::writer {
namespace {

using manifest::DbMode;
using manifest::FileEntry;
using manifest::Manifest;
using testing_tree::exited_cleanly;
using testing_tree::mode_of;
using testing_tree::read_file;
using testing_tree::run;
using testing_tree::TempTree;
using testing_tree::write_file;

// Manifest paths in the order the writer listed them, so tests can compare the saving order.
std::vector<std::string> paths_of(const std::vector<FileEntry>& files) {
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.path);
  return paths;
}

// Sorted because directory_iterator guarantees no order.
std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class BackupWriterTest : public testing::Test {
 protected:
  std::filesystem::path data() const { return layout.root(); }
  std::filesystem::path app() const { return tree / "app"; }
  std::filesystem::path backups() const { return data() / "backups"; }

  // Backups are kept one folder per version, so tests pass an older version to get two backups
  // side by side.
  BackupWriter writer(std::string version = "0.4.9") const {
    return BackupWriter{layout, std::move(version), manifest::Reason::AppUpdate};
  }
  // A failure is reported here but returns an empty Manifest, so the test goes on and fails on its
  // own checks as well.
  Manifest backup(const Sources& sources, std::string version = "0.4.9") const {
    auto written = writer(std::move(version)).write(sources);
    EXPECT_TRUE(written) << written.error().display();
    return written.value_or(Manifest{});
  }

  TempTree tree;
  // The data root is tree/data and the program lives in the sibling tree/app, so the install
  // folder is outside the data folder.
  layout::Layout layout{tree / "data"};
};

TEST_F(BackupWriterTest, SavesTheDataAndTheProgramExactlyWithTheirDigests) {
  write_file(data() / "display-size.json", "{\"percent\": 110}", 0600);
  write_file(data() / "brevol-offline.db", std::string(5000, 'd'), 0600);
  write_file(data() / "logos/shop.png", "png bytes");
  write_file(data() / "recovery/state.json", "{}");
  write_file(app() / "bin/brevol", "#!/bin/sh\necho till\n", 0755);
  // Three mebibytes plus five bytes, so the copy cannot end on a whole mebibyte.
  write_file(app() / "lib/libbrevol.so", std::string(3 * 1024 * 1024 + 5, 'l'), 0644);
  write_file(app() / "share/deep/er/readme", "");

  const auto written = backup({.install_dir = app()});
  const auto folder = layout.backup_dir("0.4.9");

  // diff -r exits with 0 only when both trees are identical, so the install copy is exact byte for
  // byte.
  EXPECT_TRUE(exited_cleanly(run({"diff", "-r", app().string(), (folder / "install").string()})));
  // The top-level backups and recovery folders are excluded from the comparison; the next two
  // checks show the writer left them out rather than copying them.
  EXPECT_TRUE(exited_cleanly(
      run({"diff", "-r", "-x", "backups", "-x", "recovery", data().string(), (folder / "data").string()})));
  EXPECT_FALSE(std::filesystem::exists(folder / "data/recovery"));
  EXPECT_FALSE(std::filesystem::exists(folder / "data/backups"));

  // Every listed file checks out with sha256sum, and nothing else is there.
  {
    // A sha256sum check file: each line holds a digest, two spaces and the path relative to the
    // backup folder.
    std::ofstream sums(tree / "sums");
    for (const auto& file : written.files) sums << file.sha256 << "  " << file.path << "\n";
  }
  // The shell first enters the backup folder so the relative paths resolve; with --strict, any
  // malformed line also fails the check.
  EXPECT_TRUE(exited_cleanly(run({"sh", "-c", "cd \"$1\" && sha256sum --check --strict --quiet \"$2\"", "sh",
                                  folder.string(), (tree / "sums").string()})));
  // Counts the regular files other than manifest.json; equality with the list shows that nothing
  // was copied without being listed.
  std::size_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().filename() != "manifest.json") ++on_disk;
  EXPECT_EQ(on_disk, written.files.size());

  EXPECT_EQ(written.schema, 1u);
  EXPECT_EQ(written.version, "0.4.9");
  EXPECT_EQ(written.reason, manifest::Reason::AppUpdate);
  EXPECT_EQ(written.platform, "linux");
  EXPECT_EQ(written.install_dir, app().string());
  // With no snapshot given, the live database is copied as it lies and listed under "data/".
  EXPECT_EQ(written.db, (manifest::DbInfo{DbMode::ClosedCopy, {"data/brevol-offline.db"}}));
  // With no installer given, the source is Missing and there is no path, but the download address
  // is still built from the version.
  EXPECT_EQ(written.installer.source, manifest::InstallerSource::Missing);
  EXPECT_EQ(written.installer.path, std::nullopt);
  EXPECT_TRUE(written.installer.url.starts_with("https://")) << written.installer.url;
  EXPECT_TRUE(written.installer.url.ends_with("/pos/0.4.9/Brevol.app.tar.gz")) << written.installer.url;
  // Reading the manifest back from disk gives the same value that write returned.
  EXPECT_EQ(Manifest::read(folder).value(), written);

  // The program still runs once restored; our own folders stay private.
  EXPECT_EQ(mode_of(folder / "install/bin/brevol"), 0755u);
  // Files keep their own modes, while every folder the writer creates is 0700, whatever the source
  // folder's mode.
  EXPECT_EQ(mode_of(folder / "data/display-size.json"), 0600u);
  EXPECT_EQ(mode_of(folder / "manifest.json"), 0600u);
  EXPECT_EQ(mode_of(backups()), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "install/share/deep"), 0700u);
  // Only the finished version folder is left; no ".incoming-" folder remains.
  EXPECT_EQ(entries_of(backups()), (std::vector<std::string>{"0.4.9"}));
}

// The expected order is the data tree sorted by path, then the snapshot stored as the data
// folder's database, then the web view, the program and the installer.
TEST_F(BackupWriterTest, ListsTheFilesInTheOrderTheyWereSaved) {
  write_file(data() / "z.json", "z");
  write_file(data() / "a/b.json", "b");
  write_file(tree / "snapshot.db", "snap");
  write_file(tree / "webview/Default/Local Storage/x", "w");
  write_file(app() / "bin/brevol", "p");
  write_file(tree / "dl/Brevol.app.tar.gz", "archive");
  const auto written = backup({.install_dir = app(),
                               .webview_dir = tree / "webview",
                               .db_snapshot = tree / "snapshot.db",
                               .installer = InstallerArchive{tree / "dl/Brevol.app.tar.gz"}});
  EXPECT_EQ(paths_of(written.files), (std::vector<std::string>{"data/a/b.json", "data/z.json", "data/brevol-offline.db",
                                                               "webview/Default/Local Storage/x", "install/bin/brevol",
                                                               "installer/Brevol.app.tar.gz"}));
}

// One database scenario: the files written into the data folder, whether a snapshot is offered,
// and the database record the manifest should carry.
struct DbCase {
  const char* name;
  std::vector<std::string> live_files;
  bool snapshot;
  manifest::DbInfo db;
};

class DatabaseModeTest : public BackupWriterTest, public testing::WithParamInterface<DbCase> {};

// When a snapshot is given, the live log file is not copied at all, so the snapshot stands in for
// every live database file.
TEST_P(DatabaseModeTest, SavesTheSnapshotInsteadOfTheLiveFilesWhenThereIsOne) {
  for (const auto& name : GetParam().live_files) write_file(data() / name, "live " + name);
  write_file(tree / "snapshot.db", "snapshot");
  Sources sources;
  if (GetParam().snapshot) sources.db_snapshot = tree / "snapshot.db";
  const auto written = backup(sources);
  EXPECT_EQ(written.db, GetParam().db);
  for (const auto& path : GetParam().db.files) EXPECT_TRUE(std::filesystem::exists(layout.backup_dir("0.4.9") / path));
  if (GetParam().snapshot) {
    EXPECT_EQ(read_file(layout.backup_dir("0.4.9") / "data/brevol-offline.db"), "snapshot");
    EXPECT_FALSE(std::filesystem::exists(layout.backup_dir("0.4.9") / "data/brevol-offline.db-wal"));
  }
}

// The live database with its -wal and -shm companions.
const std::vector<std::string> all_live{"brevol-offline.db", "brevol-offline.db-wal", "brevol-offline.db-shm"};

// ClosedCopy lists only the live files present (here without -shm), and a database one folder
// deeper than the top of the data folder is not treated as the database. Each case's name becomes
// its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatabaseModeTest,
    testing::Values(DbCase{"SnapshotOverLiveFiles", all_live, true, {DbMode::VacuumInto, {"data/brevol-offline.db"}}},
                    DbCase{"SnapshotAlone", {}, true, {DbMode::VacuumInto, {"data/brevol-offline.db"}}},
                    DbCase{"LiveDatabaseAndLog",
                           {"brevol-offline.db", "brevol-offline.db-wal"},
                           false,
                           {DbMode::ClosedCopy, {"data/brevol-offline.db", "data/brevol-offline.db-wal"}}},
                    DbCase{"NoDatabase", {"display-size.json"}, false, {DbMode::None, {}}},
                    DbCase{"DeeperDatabaseDoesNotCount", {"old/brevol-offline.db"}, false, {DbMode::None, {}}}),
    [](const auto& info) { return std::string{info.param.name}; });

// Only the top-level "backups" and "recovery" folders are excluded: the same names deeper down, or
// "Backups" in other case, are saved.
TEST_F(BackupWriterTest, FoldersNamedLikeOursDeeperDownAreSaved) {
  write_file(data() / "x/backups/keep.txt", "k");
  write_file(data() / "x/recovery/keep.txt", "k");
  write_file(data() / "Backups/keep.txt", "k");
  write_file(data() / "recovery/state.json", "{}");
  const auto written = backup({});
  EXPECT_EQ(paths_of(written.files),
            (std::vector<std::string>{"data/Backups/keep.txt", "data/x/backups/keep.txt", "data/x/recovery/keep.txt"}));
}

// "Cache" under Default and "GPUCache" at the top are dropped, while lowercase "cache" is kept, so
// the names are matched exactly, case included.
TEST_F(BackupWriterTest, LeavesTheWebViewsCachesOut) {
  write_file(tree / "webview/Default/Cache/big", "c");
  write_file(tree / "webview/Default/cache/kept", "k");
  write_file(tree / "webview/GPUCache/x", "g");
  write_file(tree / "webview/Default/Cookies", "k");
  const auto written = backup({.webview_dir = tree / "webview"});
  EXPECT_EQ(paths_of(written.files),
            (std::vector<std::string>{"webview/Default/Cookies", "webview/Default/cache/kept"}));
}

// A file link and a folder link pointing outside the program folder are both skipped, so nothing
// from the outside folder is copied.
TEST_F(BackupWriterTest, LinksInTheProgramAreNeitherFollowedNorListed) {
  write_file(app() / "bin/brevol", "p", 0755);
  write_file(tree / "outside/secret", "s");
  std::filesystem::create_symlink("brevol", app() / "bin/brevol-link");
  std::filesystem::create_directory_symlink(tree / "outside", app() / "outside");
  const auto written = backup({.install_dir = app()});
  EXPECT_EQ(paths_of(written.files), (std::vector<std::string>{"install/bin/brevol"}));
}

// A zero-byte file still gets an entry, with size 0 and the SHA-256 of empty input.
TEST_F(BackupWriterTest, AnEmptyFileIsListedWithTheDigestOfNoBytes) {
  write_file(app() / "empty", "");
  const auto written = backup({.install_dir = app()});
  ASSERT_EQ(written.files.size(), 1u);
  EXPECT_EQ(written.files[0],
            (FileEntry{"install/empty", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
}

// The archive is stored as installer/ plus its own file name; the digest of its three bytes
// appears both in the installer record and in the last file entry.
TEST_F(BackupWriterTest, KeepsTheInstallerArchiveUnderItsOwnName) {
  write_file(tree / "x/Brevol.app.tar.gz", "abc");
  const auto written =
      backup({.installer = InstallerArchive{tree / "x/Brevol.app.tar.gz", manifest::InstallerSource::Download}});
  const auto expected_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(written.installer.source, manifest::InstallerSource::Download);
  EXPECT_EQ(written.installer.path, "installer/Brevol.app.tar.gz");
  EXPECT_EQ(written.installer.sha256, expected_sha);
  EXPECT_EQ(written.files.back(), (FileEntry{"installer/Brevol.app.tar.gz", 3, expected_sha}));
}

// A second backup of the same version replaces the first in place and leaves no set-aside folder
// behind.
TEST_F(BackupWriterTest, ASecondBackupOfTheSameVersionReplacesTheFirst) {
  write_file(app() / "bin/brevol", "first");
  backup({.install_dir = app()});
  write_file(app() / "bin/brevol", "second");
  backup({.install_dir = app()});
  EXPECT_EQ(entries_of(backups()), (std::vector<std::string>{"0.4.9"}));
  EXPECT_EQ(read_file(layout.backup_dir("0.4.9") / "install/bin/brevol"), "second");
}

// An older backup, a half-written ".incoming-" folder and a ".replaced-" leftover are all removed,
// and current then finds the new backup.
TEST_F(BackupWriterTest, LeftoversOfAnInterruptedBackupAndOlderBackupsAreGoneAfterwards) {
  write_file(app() / "bin/brevol", "p");
  backup({.install_dir = app()}, "0.4.8");
  write_file(layout.incoming_dir("0.4.9") / "data/half-copied", "x");
  write_file(layout.replaced_dir("0.4.7") / "manifest.json", "{}");
  backup({.install_dir = app()});
  EXPECT_EQ(entries_of(backups()), (std::vector<std::string>{"0.4.9"}));
  EXPECT_EQ(store::current(layout).value()->manifest.version, "0.4.9");
}

// The free space the probe reports, and whether the write should get past the space check.
struct SpaceCase {
  std::uint64_t free;
  bool passes;
};

class SpaceMarginTest : public BackupWriterTest, public testing::WithParamInterface<SpaceCase> {};

// The sources hold 600 + 300 + 100 = 1000 bytes; a fifth more gives 1200, so 1200 free passes and
// 1199 fails. The backups folder exists but is empty after a refusal, so the check runs before any
// copying.
TEST_P(SpaceMarginTest, NeedsAFifthMoreThanTheSourcesHold) {
  write_file(data() / "a", std::string(600, 'a'));
  write_file(app() / "b", std::string(300, 'b'));
  write_file(tree / "snapshot.db", std::string(100, 's'));
  auto w = writer();
  std::filesystem::path probed;
  w.free_space = [&](const std::filesystem::path& path) -> std::expected<std::uint64_t, std::error_code> {
    probed = path;
    return GetParam().free;
  };
  const auto written = w.write({.install_dir = app(), .db_snapshot = tree / "snapshot.db"});
  EXPECT_EQ(probed, backups());
  ASSERT_EQ(written.has_value(), GetParam().passes);
  if (!GetParam().passes) {
    EXPECT_EQ(written.error().display(), "not enough free space: the backup needs 1200 bytes and " +
                                             std::to_string(GetParam().free) + " are free");
    EXPECT_TRUE(std::filesystem::is_empty(backups())) << "nothing is copied before the check";
  }
}

INSTANTIATE_TEST_SUITE_P(Boundary, SpaceMarginTest,
                         testing::Values(SpaceCase{1200, true}, SpaceCase{1199, false}, SpaceCase{0, false}));

// A failing probe stops the write, and its system error is shown after a fixed prefix.
TEST_F(BackupWriterTest, AFreeSpaceProbeThatFailsEndsTheBackup) {
  auto w = writer();
  w.free_space = [](const std::filesystem::path&) -> std::expected<std::uint64_t, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  };
  const auto written = w.write({});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "reading the free space: Input/output error");
}

// The missing snapshot is found while sizing the sources, before even the backups folder is
// created.
TEST_F(BackupWriterTest, AMissingSnapshotFailsBeforeAnythingIsCopied) {
  const auto written = writer().write({.db_snapshot = tree / "missing.db"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "reading " + (tree / "missing.db").string() + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(backups()));
}

TEST_F(BackupWriterTest, AFailedCopyLeavesNoIncomingFolderAndTheEarlierBackupIntact) {
  write_file(data() / "a", "a");
  backup({}, "0.4.8");
  // A folder where the snapshot should be: sized, then refused by the copy.
  std::filesystem::create_directories(tree / "snapshot.db");
  const auto written = writer().write({.db_snapshot = tree / "snapshot.db"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "opening " + (tree / "snapshot.db").string() + ": not a regular file");
  EXPECT_EQ(entries_of(backups()), (std::vector<std::string>{"0.4.8"}));
  EXPECT_TRUE(Manifest::read(layout.backup_dir("0.4.8")));
}

// flock locks belong to an open file description, so this separate open conflicts with the
// writer's own open even inside one process. With a wait of zero, the writer gives up at once,
// before creating the backups folder. Once the lock is released, a normal backup succeeds.
TEST_F(BackupWriterTest, ASecondWriterWaitsForTheFirstAndFailsClearlyWhenItOutlastsTheWait) {
  write_file(data() / "a", "a");
  const auto lock_path = backup_lock_path(layout);
  EXPECT_EQ(lock_path, layout.recovery_dir() / "backup.lock");
  std::filesystem::create_directories(lock_path.parent_path());
  {
    // Another writer, as the recovery program would hold it.
    const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto w = writer();
    w.lock_wait = std::chrono::milliseconds(0);
    const auto refused = w.write({});
    ::close(held);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "another backup is being written; try again when it has finished");
    EXPECT_FALSE(std::filesystem::exists(backups()));
  }
  backup({});
  EXPECT_EQ(entries_of(backups()), (std::vector<std::string>{"0.4.9"}));
}

// free_space is called while the writer holds its lock and the backups folder open; an unchanged
// set of inheritable descriptors shows those descriptors are close-on-exec.
TEST_F(BackupWriterTest, NoDescriptorItOpensIsInheritedByAProgramStartedMeanwhile) {
  write_file(data() / "a", "a");
  const auto before = testing_tree::inheritable_descriptors();
  std::vector<int> during;
  auto w = writer();
  // Asked while the lock and the backups folder are open.
  w.free_space = [&](const std::filesystem::path& path) {
    during = testing_tree::inheritable_descriptors();
    // Delegates to the real probe so the write can go on.
    return statvfs_free_space(path);
  };
  ASSERT_TRUE(w.write({}));
  EXPECT_EQ(during, before);
}

// A separate helper program writes the 0.4.9 backup with its flush slowed through the environment;
// a recorded duration of at least 300 ms shows the timing ends after the flush.
TEST_F(BackupWriterTest, ItsDurationCountsTheFinalFlush) {
  write_file(data() / "a", "a");
  write_file(app() / "bin/brevol", "p");
  // The helper's flush of the whole backup takes at least this long.
  ASSERT_TRUE(exited_cleanly(
      run({BREVOL_KILL_HELPER, "backup", data().string(), app().string()}, {"BREVOL_SLOW_FLUSH_MS=300"})));
  const auto written = Manifest::read(layout.backup_dir("0.4.9"));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_GE(written->duration_ms, 300u);
}

// There is no incoming folder, so the move into place fails. The earlier backup, already set
// aside, must be moved back, leaving no ".replaced-" folder.
TEST(SwapInTest, AFailedMovePutsTheEarlierBackupBack) {
  TempTree tree;
  write_file(tree / "backups/0.4.9/manifest.json", "earlier");
  const auto result =
      swap_in(tree / "backups/.incoming-0.4.9", tree / "backups/0.4.9", tree / "backups/.replaced-0.4.9");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "moving the backup into " + (tree / "backups/0.4.9").string() + ": No such file or directory");
  EXPECT_EQ(read_file(tree / "backups/0.4.9/manifest.json"), "earlier");
  EXPECT_FALSE(std::filesystem::exists(tree / "backups/.replaced-0.4.9"));
}

// An older ".replaced-" leftover gives way to the earlier backup, which stays set aside while the
// new one takes its place.
TEST(SwapInTest, SetsTheEarlierBackupAsideForKeepOnly) {
  TempTree tree;
  write_file(tree / "backups/0.4.9/manifest.json", "earlier");
  write_file(tree / "backups/.replaced-0.4.9/manifest.json", "older leftover");
  write_file(tree / "backups/.incoming-0.4.9/manifest.json", "new");
  ASSERT_TRUE(swap_in(tree / "backups/.incoming-0.4.9", tree / "backups/0.4.9", tree / "backups/.replaced-0.4.9"));
  EXPECT_EQ(read_file(tree / "backups/0.4.9/manifest.json"), "new");
  EXPECT_EQ(read_file(tree / "backups/.replaced-0.4.9/manifest.json"), "earlier");
  EXPECT_FALSE(std::filesystem::exists(tree / "backups/.incoming-0.4.9"));
}

// Everything else in the folder is removed, whether folder, stray file or link, but a link is
// removed without touching what it points at. A missing folder is not an error.
TEST(KeepOnlyTest, DeletesEverythingElseButNothingBeyondALink) {
  TempTree tree;
  write_file(tree / "backups/0.4.9/manifest.json", "keep");
  write_file(tree / "backups/0.4.8/manifest.json", "old");
  write_file(tree / "backups/0.4.8/data/x", "old");
  write_file(tree / "backups/stray-file", "x");
  write_file(tree / "elsewhere/manifest.json", "not ours");
  std::filesystem::create_directory_symlink(tree / "elsewhere", tree / "backups/linked");
  keep_only(tree / "backups", tree / "backups/0.4.9");
  EXPECT_EQ(entries_of(tree / "backups"), (std::vector<std::string>{"0.4.9"}));
  EXPECT_EQ(read_file(tree / "elsewhere/manifest.json"), "not ours");
  keep_only(tree / "missing", tree / "missing/x");
}

}  // namespace
}  // namespace brevol_backup::writer
