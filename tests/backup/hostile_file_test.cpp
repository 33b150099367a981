// Files put in the place of the library's own: a pipe, a link to a device or
// to a file outside, a folder, a file far too large. Each reader must refuse
// it at once: never follow it, hang on it or read it into memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "copy.h"
#include "hash.h"
#include "manifest.h"
#include "restore.h"
#include "state.h"
#include "temp_tree.h"
#include "testing/test_limit.h"

namespace brevol_backup {
namespace {

using testing_tree::TempTree;
using testing_tree::write_file;

// A valid state text. Behind a link it would parse if the reader followed the link, so a refusal
// shows the reader judges the path itself.
const std::string good_state = state::state_text({});
// A valid restore marker, used the same way.
const std::string good_marker = R"({"version":"0.4.8","phase":"started","seq":1,"at":"2025-03-01T10:20:30Z"})";

enum class Kind { pipe, link_to_device, link_to_a_good_file, folder };

struct HostileCase {
  const char* name;
  Kind kind;
};

// Puts the hostile thing at `path`; `good` is what a link to a file points at.
void plant(Kind kind, const std::filesystem::path& path, const std::string& good) {
  // The library's folders do not exist yet in a fresh tree, so the parents are created first.
  std::filesystem::create_directories(path.parent_path());
  switch (kind) {
    case Kind::pipe:
      // A FIFO with no writer: opening it for reading without guarding against that blocks in
      // open, which bounded turns into a failed test. A failed assertion here returns from plant
      // only.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Kind::link_to_device:
      // The target yields zeros without end, so following the link and reading to the end would
      // never finish, or would fill memory.
      std::filesystem::create_symlink("/dev/zero", path);
      break;
    case Kind::link_to_a_good_file:
      // The target sits beside the planted path and holds valid content, so only following the
      // link would let the read succeed.
      write_file(path.parent_path() / "elsewhere", good);
      std::filesystem::create_symlink(path.parent_path() / "elsewhere", path);
      break;
    case Kind::folder:
      std::filesystem::create_directory(path);
      break;
  }
}

// A reader that hangs is a failure, not a stuck suite: the process ends.
template <class Result>
Result bounded(std::function<Result()> read) {
  // Runs the reader on its own thread so the test thread can wait for it with a limit that
  // test_limit derives from 120 seconds.
  std::packaged_task<Result()> task{std::move(read)};
  auto result = task.get_future();
  // Detached so that a reader stuck in a blocking call is never joined; destroying a joinable
  // std::thread would call std::terminate.
  std::thread{std::move(task)}.detach();
  if (result.wait_for(brevol_testing::test_limit(std::chrono::seconds(120))) != std::future_status::ready) {
    ADD_FAILURE() << "the reader hangs";
    // _Exit ends the process at once, without running destructors or atexit handlers, since the
    // stuck thread cannot be stopped.
    std::_Exit(1);
  }
  return result.get();
}

class HostileFileTest : public testing::TestWithParam<HostileCase> {
 protected:
  TempTree tree;
  // Declared after tree, so the temporary root exists before layout is built from it.
  layout::Layout layout{tree.root()};
};

TEST_P(HostileFileTest, TheStateFileCountsAsUnparsable) {
  plant(GetParam().kind, state::state_path(layout), good_state);
  const auto loaded = bounded<state::Loaded>([&] { return state::load(state::state_path(layout)); });
  // A planted pipe, link or folder gives Unparsable, the same outcome as damaged content.
  EXPECT_TRUE(std::holds_alternative<state::Loaded::Unparsable>(loaded.value));
}

TEST_P(HostileFileTest, TheRestoreMarkerCountsAsUnparsable) {
  plant(GetParam().kind, layout.recovery_dir() / "restore-journal.json", good_marker);
  const auto read = bounded<restore::MarkerRead>([&] { return restore::read_marker(layout); });
  EXPECT_TRUE(std::holds_alternative<restore::MarkerRead::Unparsable>(read.value));
}

TEST_P(HostileFileTest, AManifestIsBad) {
  manifest::Manifest good;
  good.platform = "linux";
  plant(GetParam().kind, tree / "backup/manifest.json", manifest::to_text(good));
  const auto read = bounded<std::expected<manifest::Manifest, error::Error>>(
      [&] { return manifest::Manifest::read(tree / "backup"); });
  ASSERT_FALSE(read);
  // The message names the manifest path and blames the file's kind, not its content.
  EXPECT_EQ(read.error().display(),
            "the manifest at " + (tree / "backup/manifest.json").string() + " cannot be read: not a regular file");
}

TEST_P(HostileFileTest, HashingRefusesIt) {
  plant(GetParam().kind, tree / "file", "abc");
  const auto hashed = bounded<std::expected<copy::SizeAndDigest, error::Error>>(
      [&] { return copy::hash_file(tree / "file"); });
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error().display(), "opening " + (tree / "file").string() + ": not a regular file");
}

TEST_P(HostileFileTest, CopyingRefusesItAndWritesNothing) {
  plant(GetParam().kind, tree / "src/file", "outside");
  const auto copied = bounded<std::expected<manifest::FileEntry, error::Error>>(
      [&] { return copy::copy_file(tree / "src/file", tree / "backup/file", tree / "backup"); });
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().display(), "opening " + (tree / "src/file").string() + ": not a regular file");
  // No partial destination file is left behind.
  EXPECT_FALSE(std::filesystem::exists(tree / "backup/file"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileFileTest,
                         testing::Values(HostileCase{"Pipe", Kind::pipe},
                                         HostileCase{"LinkToADevice", Kind::link_to_device},
                                         HostileCase{"LinkToAGoodFile", Kind::link_to_a_good_file},
                                         HostileCase{"Folder", Kind::folder}),
                         [](const auto& info) { return std::string{info.param.name}; });

// A valid file padded with blanks to `size` bytes.
std::string padded(std::string text, std::size_t size) {
  // Trailing blanks keep the text valid, so only the size decides the outcome.
  text.resize(size, ' ');
  return text;
}

TEST(OversizedFileTest, EachReaderTakesUpToItsCapAndRefusesAByteMore) {
  TempTree tree;
  const layout::Layout layout{tree.root()};
  const auto state_file = state::state_path(layout);
  write_file(state_file, padded(good_state, state::state_file_cap));
  // A file of exactly state_file_cap bytes still parses and one byte more is refused, so the cap
  // is inclusive.
  EXPECT_TRUE(std::holds_alternative<state::Loaded::Parsed>(state::load(state_file).value));
  write_file(state_file, padded(good_state, state::state_file_cap + 1));
  EXPECT_TRUE(std::holds_alternative<state::Loaded::Unparsable>(state::load(state_file).value));

  const auto marker = layout.recovery_dir() / "restore-journal.json";
  write_file(marker, padded(good_marker, restore::marker_cap));
  // The marker cap works the same way.
  EXPECT_TRUE(std::holds_alternative<restore::MarkerRead::Present>(restore::read_marker(layout).value));
  write_file(marker, padded(good_marker, restore::marker_cap + 1));
  EXPECT_TRUE(std::holds_alternative<restore::MarkerRead::Unparsable>(restore::read_marker(layout).value));

  manifest::Manifest good;
  good.platform = "linux";
  // An oversized manifest is refused with "too large" rather than with a parse error.
  write_file(tree / "backup/manifest.json", padded(manifest::to_text(good), manifest::manifest_cap + 1));
  const auto read = manifest::Manifest::read(tree / "backup");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(),
            "the manifest at " + (tree / "backup/manifest.json").string() + " cannot be read: too large");
}

TEST(HostileStateFileTest, AnUpdateSetsAPipeInItsPlaceAsideInsteadOfWaitingOnIt) {
  TempTree tree;
  const layout::Layout layout{tree.root()};
  // Puts a pipe in place of the state file that count_start is about to update.
  plant(Kind::pipe, state::state_path(layout), "");
  const auto counted = bounded<std::expected<std::optional<std::uint32_t>, error::Error>>(
      [&] { return state::count_start(layout, "0.5.0"); });
  ASSERT_TRUE(counted) << counted.error().display();
  // count_start succeeds, and a parsed state file now stands where the pipe was, so the update
  // replaced the pipe instead of blocking on it.
  EXPECT_TRUE(std::holds_alternative<state::Loaded::Parsed>(state::load(state::state_path(layout)).value));
}

}  // namespace
}  // namespace brevol_backup
