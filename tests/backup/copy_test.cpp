/*
 * Checks the copying side of backups. walk visits only regular files, in the byte order of their
 * names, and asks a filter about each relative path before it enters or visits it. copy_tree
 * copies each visited file and lists it as a manifest entry. That entry holds its slash-joined
 * path relative to the backup root, its size and its digest. Large trees are copied on several
 * threads but still listed, and fail, in walk order. The smaller helpers are checked against exact
 * expected texts: path joining, cache-folder names, synced writes, tree removal, and a retry of
 * permission refusals driven by a fake clock.
 */
#include "copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "file_ops.h"
#include "hash.h"
#include "temp_tree.h"

namespace brevol_backup::copy {
namespace {

using namespace std::chrono;
using testing_tree::mode_of;
using testing_tree::read_file;
using testing_tree::TempTree;
using testing_tree::write_file;

// Digests expected for an empty file and for the text "abc", matched against what copy_file and
// hash_file answer.
constexpr std::string_view empty_sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Collects the relative path of each visit in visit order; a failed walk is recorded and the paths
// seen so far are returned.
std::vector<std::string> walked(const std::filesystem::path& root, const CopyFilter& filter) {
  std::vector<std::string> seen;
  auto result = walk(root, {}, filter,
                     [&](const std::filesystem::path&, const std::filesystem::path& relative,
                         const struct stat&) -> std::expected<void, error::Error> {
                       seen.push_back(relative.string());
                       return {};
                     });
  EXPECT_TRUE(result) << result.error().display();
  return seen;
}

// Names compare as bytes: "B" comes before "_", and "_" before "a". Folder "a" sorts by its own
// name, a prefix of "a.txt", so its files come before "a.txt" even though '.' is a smaller byte
// than '/'.
TEST(WalkTest, VisitsFilesInTheByteOrderOfTheirNamesWithFoldersWhereTheirNameFalls) {
  TempTree tree;
  for (const auto* name : {"b", "a/z", "a/y/x", "B", "a.txt", "\xC3\xA9", "_"}) write_file(tree / name, "x");
  EXPECT_EQ(walked(tree.root(), CopyFilter::all()),
            (std::vector<std::string>{"B", "_", "a/y/x", "a/z", "a.txt", "b", "\xC3\xA9"}));
}

// The filter sees paths relative to the root. It refuses "skipped" and "outside" at their first
// part, so neither folder is entered. The links and the FIFO inside "kept" are passed over without
// being followed or opened.
TEST(WalkTest, SkipsLinksAndSpecialFilesAndNeverEntersAFilteredFolder) {
  TempTree tree;
  write_file(tree / "kept/file", "x");
  write_file(tree / "skipped/file", "x");
  write_file(tree / "outside/secret", "x");
  std::filesystem::create_symlink(tree / "outside", tree / "kept/link-to-folder");
  std::filesystem::create_symlink(tree / "outside/secret", tree / "kept/link-to-file");
  ASSERT_EQ(::mkfifo((tree / "kept/pipe").c_str(), 0600), 0);
  const CopyFilter filter{[](const std::filesystem::path& p) { return *p.begin() == "kept"; }};
  EXPECT_EQ(walked(tree.root(), filter), (std::vector<std::string>{"kept/file"}));
}

// A missing root gives success with no visits.
TEST(WalkTest, AFolderThatIsNotThereIsEmpty) {
  TempTree tree;
  EXPECT_TRUE(walked(tree / "missing", CopyFilter::all()).empty());
}

// The first visit's error comes back unchanged and ends the walk, so "b" is never visited.
TEST(WalkTest, TheVisitorsErrorEndsTheWalk) {
  TempTree tree;
  write_file(tree / "a", "x");
  write_file(tree / "b", "x");
  int visits = 0;
  auto result = walk(tree.root(), {}, CopyFilter::all(),
                     [&](const std::filesystem::path&, const std::filesystem::path&,
                         const struct stat&) -> std::expected<void, error::Error> {
                       ++visits;
                       return std::unexpected(error::Error::Message{"stop"});
                     });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "stop");
  EXPECT_EQ(visits, 1);
}

// Unlike a missing root, a root that is a file fails with a "listing" message.
TEST(WalkTest, ARootThatIsAFileCannotBeListed) {
  TempTree tree;
  write_file(tree / "file", "x");
  auto result = walk(tree / "file", {}, CopyFilter::all(),
                     [](const std::filesystem::path&, const std::filesystem::path&,
                        const struct stat&) -> std::expected<void, error::Error> { return {}; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "listing " + (tree / "file").string() + ": Not a directory");
}

// The sizes add up as 700 + 300 = 1000. The 50 bytes under "skip" are filtered out, and the link
// to "a" is not counted a second time.
TEST(DirSizeTest, AddsTheLengthsOfTheFilesTheWalkVisits) {
  TempTree tree;
  write_file(tree / "a", std::string(700, 'a'));
  write_file(tree / "d/b", std::string(300, 'b'));
  write_file(tree / "skip/c", std::string(50, 'c'));
  std::filesystem::create_symlink(tree / "a", tree / "link");
  const CopyFilter filter{[](const std::filesystem::path& p) { return *p.begin() != "skip"; }};
  EXPECT_EQ(dir_size(tree.root(), filter).value(), 1000u);
}

// The entry path is relative to the backup root, not the destination file. Permission bits come
// from the source (0755, 0640), and folders that copy_file creates get 0700.
TEST(CopyFileTest, CopiesTheBytesWithTheirDigestAndKeepsThePermissionBits) {
  TempTree tree;
  write_file(tree / "src/run", "abc", 0755);
  write_file(tree / "src/private", "", 0640);
  const auto backup = tree / "backup";
  const auto run = copy_file(tree / "src/run", backup / "install/bin/run", backup);
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(*run, (manifest::FileEntry{"install/bin/run", 3, std::string(abc_sha256)}));
  EXPECT_EQ(read_file(backup / "install/bin/run"), "abc");
  EXPECT_EQ(mode_of(backup / "install/bin/run"), 0755u);
  EXPECT_EQ(mode_of(backup / "install/bin"), 0700u);

  const auto empty = copy_file(tree / "src/private", backup / "private", backup);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, (manifest::FileEntry{"private", 0, std::string(empty_sha256)}));
  EXPECT_EQ(mode_of(backup / "private"), 0640u);
}

// The failure names the source with an "opening" prefix and the system's message.
TEST(CopyFileTest, AMissingSourceFailsWithItsPath) {
  TempTree tree;
  const auto result = copy_file(tree / "nope", tree / "copy", tree.root());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "opening " + (tree / "nope").string() + ": No such file or directory");
}

// Entries are listed in walk order, so "a/c" comes before "b", and each path carries "data/"
// because it is relative to the backup root.
TEST(CopyTreeTest, CopiesEveryAcceptedFileAndListsItInWalkOrder) {
  TempTree tree;
  write_file(tree / "src/b", "abc");
  write_file(tree / "src/a/c", "");
  const auto entries = copy_tree(tree / "src", tree / "backup/data", tree / "backup", CopyFilter::all());
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(*entries, (std::vector<manifest::FileEntry>{{"data/a/c", 0, std::string(empty_sha256)},
                                                        {"data/b", 3, std::string(abc_sha256)}}));
}

// Large enough to be copied on several threads: 20 files of one chunk and
// a little more, with names in walk order.
std::vector<std::string> write_large_tree(const std::filesystem::path& root) {
  std::vector<std::string> names;
  // The names run "fa" to "ft", already in byte order. Each file's filler character differs, so a
  // copy placed under the wrong name would fail its digest.
  for (char i = 0; i < 20; ++i) {
    names.push_back(std::string("f") + static_cast<char>('a' + i));
    write_file(root / names.back(), std::string(chunk_bytes + 1, static_cast<char>('0' + i)));
  }
  return names;
}

// Each entry must equal what hash_file answers for its source, and the copied bytes must equal the
// source's.
TEST(CopyTreeTest, ALargeTreeIsListedInWalkOrderWithTheDigestOfEachFilesBytes) {
  TempTree tree;
  const auto names = write_large_tree(tree / "src");
  const auto entries = copy_tree(tree / "src", tree / "backup/data", tree / "backup", CopyFilter::all());
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto source = hash_file(tree / "src" / names[i]);
    ASSERT_TRUE(source);
    EXPECT_EQ((*entries)[i], (manifest::FileEntry{"data/" + names[i], source->size, source->sha256}));
    EXPECT_EQ(read_file(tree / "backup/data" / names[i]), read_file(tree / "src" / names[i])) << names[i];
  }
}

// Files 3 and 17 both fail to copy, because a folder already stands where each copy goes. The
// answer must name file 3, the first in walk order, even when another thread reaches 17 first.
TEST(CopyTreeTest, ALargeTreeAnswersItsFirstFailureInWalkOrder) {
  TempTree tree;
  const auto names = write_large_tree(tree / "src");
  // Folders where two copies should go: the later one may fail first.
  for (const auto index : {3, 17}) std::filesystem::create_directories(tree / "backup/data" / names[index]);
  const auto entries = copy_tree(tree / "src", tree / "backup/data", tree / "backup", CopyFilter::all());
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().display(), "creating " + (tree / "backup/data" / names[3]).string() + ": Is a directory");
}

// 17 bytes past one chunk force a partial last read; the digest must equal one Sha256 pass over
// the whole buffer.
TEST(HashFileTest, HashesFilesLargerThanOneChunk) {
  TempTree tree;
  const std::string bytes(chunk_bytes + 17, 'q');
  write_file(tree / "big", bytes);
  const auto hashed = hash_file(tree / "big");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->size, bytes.size());
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  EXPECT_EQ(hashed->sha256, sha.hex_digest());
}

// An empty file hashes as size 0 with the digest of no bytes.
TEST(HashFileTest, TheEmptyFileHasTheDigestOfNoBytes) {
  TempTree tree;
  write_file(tree / "empty", "");
  const auto hashed = hash_file(tree / "empty");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->size, 0u);
  EXPECT_EQ(hashed->sha256, empty_sha256);
}

TEST(HashFileTest, AMissingFileFailsWithItsPath) {
  TempTree tree;
  const auto missing = hash_file(tree / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "opening " + (tree / "missing").string() + ": No such file or directory");
}

struct SlashCase {
  std::filesystem::path path;
  std::filesystem::path base;
  std::string text;
};

class RelativeSlashTest : public testing::TestWithParam<SlashCase> {};

// The base is removed as whole parts, with or without a trailing slash, and what remains is joined
// with slashes. A relative path is not resolved, so "rel/../x" comes back as it is.
TEST_P(RelativeSlashTest, JoinsThePartsAfterTheBaseWithSlashes) {
  EXPECT_EQ(relative_slash(GetParam().path, GetParam().base), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, RelativeSlashTest,
                         testing::Values(SlashCase{"/b/.incoming-1/data/x/y.db", "/b/.incoming-1", "data/x/y.db"},
                                         SlashCase{"/b/in/file", "/b/in/", "file"},
                                         SlashCase{"/b/inside/file", "/b/in", "//b/inside/file"},
                                         SlashCase{"rel/../x", "/b", "rel/../x"},
                                         SlashCase{"/b/bad\xFFname", "/b", "bad\xEF\xBF\xBDname"}));

// The text is split at slashes and empty parts are dropped, while "." and ".." are kept as they
// are.
TEST(FromSlashTest, JoinsTheNonEmptyParts) {
  EXPECT_EQ(from_slash("/Applications/X.app", "Contents//MacOS/"), "/Applications/X.app/Contents/MacOS");
  EXPECT_EQ(from_slash("/opt/x", "a/./../b"), "/opt/x/a/./../b");
  EXPECT_EQ(from_slash("/opt/x", ""), "/opt/x");
}

// A path matches when any of its parts equals one of the names exactly, at any depth. The match is
// case-sensitive, so "cache" fails, and so do "Caches" and "MyCache", which merely contain a name.
TEST(IsWebviewCacheTest, MatchesTheNineCacheFolderNamesAtAnyDepthExactly) {
  for (const auto* path : {"Cache", "Default/Cache", "Default/Code Cache/js", "GPUCache", "a/GrShaderCache",
                           "ShaderCache", "DawnCache", "DawnGraphiteCache", "DawnWebGPUCache", "x/y/Crashpad/z"})
    EXPECT_TRUE(is_webview_cache(path)) << path;
  for (const auto* path : {"cache", "Default/cache", "Caches", "Default/Local Storage", "MyCache"})
    EXPECT_FALSE(is_webview_cache(path)) << path;
}

// A longer old text is fully replaced, a new file gets 0600, and a missing folder fails with a
// "creating" message.
TEST(FileOpsTest, WriteSyncedReplacesTheWholeFileForThisUserOnly) {
  TempTree tree;
  write_file(tree / "f", "a much longer earlier text", 0644);
  ASSERT_TRUE(write_synced(tree / "f", "new"));
  EXPECT_EQ(read_file(tree / "f"), "new");
  ASSERT_TRUE(write_synced(tree / "g", "fresh"));
  EXPECT_EQ(mode_of(tree / "g"), 0600u);
  const auto failed = write_synced(tree / "missing/f", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "creating " + (tree / "missing/f").string() + ": No such file or directory");
}

// A second removal of a folder that is already gone still succeeds.
TEST(FileOpsTest, RemoveTreeTakesEverythingAndAMissingFolderIsDone) {
  TempTree tree;
  write_file(tree / "t/a/b", "x");
  EXPECT_TRUE(remove_tree(tree / "t"));
  EXPECT_FALSE(std::filesystem::exists(tree / "t"));
  EXPECT_TRUE(remove_tree(tree / "t"));
}

struct RetryCase {
  const char* name;
  // Beyond the end of the list the last error repeats.
  std::vector<int> errors;  // one per call; 0 is success
  milliseconds patience;
  int calls;
  int final_error;
};

class RetryDeniedTest : public testing::TestWithParam<RetryCase> {};

TEST_P(RetryDeniedTest, RepeatsOnlyPermissionRefusalsBeforeTheDeadline) {
  const auto& c = GetParam();
  // Time moves only when the retry waits, so the count of calls is exact.
  steady_clock::time_point now{};
  milliseconds waited{0};
  const RetryClock clock{[&] { return now; },
                         [&](milliseconds pause) {
                           waited += pause;
                           now += pause;
                         }};
  int calls = 0;
  const auto result = retry_denied(
      now + c.patience,
      [&]() -> std::expected<void, std::error_code> {
        // The index is clamped so a list shorter than the calls keeps answering its last entry.
        const int error = c.errors.at(std::min<std::size_t>(calls, c.errors.size() - 1));
        ++calls;
        if (error == 0) return {};
        return std::unexpected(std::error_code(error, std::system_category()));
      },
      clock);
  EXPECT_EQ(calls, c.calls);
  // There are 100 ms between tries, so n calls wait (n - 1) × 100 ms.
  EXPECT_EQ(waited, milliseconds(100) * (calls - 1)) << "100 ms between tries";
  EXPECT_EQ(result ? 0 : result.error().value(), c.final_error);
}

// Tries continue only while now is before the deadline. With 250 ms, the tries come at 0, 100, 200
// and 300 ms, which is 4 calls. With 200 ms, the try at 200 is the last, which is 3 calls. EPERM
// is retried like EACCES, while ENOENT is answered at once.
INSTANTIATE_TEST_SUITE_P(Cases, RetryDeniedTest,
                         testing::Values(RetryCase{"RefusedTwiceThenDone", {EACCES, EPERM, 0}, seconds(5), 3, 0},
                                         RetryCase{"OtherErrorsAtOnce", {ENOENT, 0}, seconds(5), 1, ENOENT},
                                         RetryCase{"RefusedAfterTheDeadline", {EACCES, 0}, milliseconds(0), 1, EACCES},
                                         RetryCase{"RefusedUntilTheDeadline", {EACCES}, milliseconds(250), 4, EACCES},
                                         RetryCase{"RefusedAtTheDeadline", {EACCES}, milliseconds(200), 3, EACCES}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace brevol_backup::copy
