/*
 * Checks the restore marker: parse_marker's rules for its JSON, and how restore_in_progress,
 * marker_seq, read_marker and finish_restore treat the marker file in the recovery folder. A
 * marker counts as a restore in progress unless the state holds a pending install with a higher
 * seq, in which case restore_in_progress deletes it. A marker that cannot be read counts as in
 * progress with seq 0. RestoreMarkerTest writes markers and states into a fresh tree for each
 * test.
 */
#include "restore.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "state.h"
#include "temp_tree.h"

namespace brevol_backup::restore {
namespace {

using namespace std::chrono;
using testing_tree::TempTree;
using testing_tree::write_file;

// Its time carries a +02:00 offset and reads as 10:20:30 UTC.
const std::string valid =
    R"({"version":"0.4.8","by":"recovery","phase":"asideDone","seq":7,"at":"2025-03-01T12:20:30+02:00"})";

struct MarkerCase {
  const char* name;
  std::string bytes;
  bool parses;
};

class ParseMarkerTest : public testing::TestWithParam<MarkerCase> {};

TEST_P(ParseMarkerTest, FollowsTheMarkerRules) {
  EXPECT_EQ(parse_marker(GetParam().bytes).has_value(), GetParam().parses);
}

// by may be null or absent, extra keys are ignored, and trailing whitespace is allowed. The phase
// must be one of the known words, seq a number, reason a failure word in as_str form, and detail
// text or null. Duplicate keys, a byte order mark, text after the object even past a NUL, and an
// array are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMarkerTest,
    testing::Values(
        MarkerCase{"Valid", valid, true},
        MarkerCase{"ExtraKey", R"({"extra":1,"version":"v","phase":"started","seq":1,"at":"2025-03-01T10:20:30Z"})",
                   true},
        MarkerCase{"ByNull", R"({"version":"v","by":null,"phase":"dataDone","seq":1,"at":"2025-03-01T10:20:30Z"})",
                   true},
        MarkerCase{"ByMissing", R"({"version":"v","phase":"started","seq":1,"at":"2025-03-01T10:20:30Z"})", true},
        MarkerCase{"BlanksAfter", valid + " \t\r\n", true}, MarkerCase{"EmptyObject", "{}", false},
        MarkerCase{"FourthPhase", R"({"version":"v","phase":"done","seq":1,"at":"2025-03-01T10:20:30Z"})", false},
        MarkerCase{"SeqMissing", R"({"version":"v","phase":"started","at":"2025-03-01T10:20:30Z"})", false},
        MarkerCase{"SeqAsText", R"({"version":"v","phase":"started","seq":"1","at":"2025-03-01T10:20:30Z"})", false},
        MarkerCase{"DuplicateKey",
                   R"({"version":"v","version":"w","phase":"started","seq":1,"at":"2025-03-01T10:20:30Z"})", false},
        MarkerCase{"TextAfter", valid + " x", false},
        MarkerCase{"TextAfterANulByte", valid + '\0' + "x", false},
        MarkerCase{"ByteOrderMark", "\xEF\xBB\xBF" + valid, false},
        MarkerCase{"ArrayForm", R"(["v", null, "started", 1, "2025-03-01T10:20:30Z"])", false},
        MarkerCase{"ReasonAndDetailNull",
                   R"({"version":"v","phase":"started","seq":1,"at":"2025-03-01T10:20:30Z","reason":null,"detail":null})",
                   true},
        MarkerCase{"ReasonNotAFailureCode",
                   R"({"version":"v","phase":"started","seq":1,"at":"2025-03-01T10:20:30Z","reason":"Revert"})", false},
        MarkerCase{"DetailAsNumber",
                   R"({"version":"v","phase":"started","seq":1,"at":"2025-03-01T10:20:30Z","detail":1})", false}),
    [](const auto& info) { return std::string{info.param.name}; });

// A marker without reason and detail reads with both set to nullopt.
TEST(ParseMarkerTest, ReadsEveryField) {
  // Written before markers said why: read as before, with no reason.
  EXPECT_EQ(parse_marker(valid), (Marker{"0.4.8", "recovery", Phase::AsideDone, 7,
                                         sys_days{2025y / March / 1} + 10h + 20min + 30s, std::nullopt, std::nullopt}));
  // reason is read as a failure word, so start_failed becomes FailureCode::StartFailed.
  EXPECT_EQ(parse_marker(R"({"version":"0.4.8","by":"till","phase":"started","seq":7,"at":"2025-03-01T10:20:30Z",)"
                         R"("reason":"start_failed","detail":"0.5.0 started 3 times without opening"})"),
            (Marker{"0.4.8", "till", Phase::Started, 7, sys_days{2025y / March / 1} + 10h + 20min + 30s,
                    brevol_backup::failure::FailureCode::StartFailed, "0.5.0 started 3 times without opening"}));
}

class RestoreMarkerTest : public testing::Test {
 protected:
  std::filesystem::path marker() const { return layout.recovery_dir() / "restore-journal.json"; }
  // A minimal marker in which only the seq varies.
  void write_marker(std::uint64_t seq) const {
    write_file(marker(), R"({"version":"0.4.8","phase":"started","seq":)" + std::to_string(seq) +
                             R"(,"at":"2025-03-01T10:20:30Z"})");
  }
  // A state with a pending install, with both the state seq and the last Pending field set to seq,
  // for the marker's seq to be weighed against.
  void pending_with_seq(std::uint64_t seq) const {
    state::UpdateState s;
    s.schema = 1;
    s.seq = seq;
    s.pending = state::Pending{"0.4.8", "0.4.9", 0, system_clock::now(), seq};
    write_file(state::state_path(layout), state::state_text(s));
  }

  TempTree tree;
  layout::Layout layout{tree.root()};
};

TEST_F(RestoreMarkerTest, NoMarkerMeansNoRestoreAndTouchesNothing) {
  EXPECT_FALSE(restore_in_progress(layout).value());
  EXPECT_EQ(marker_seq(layout), 0u);
  // Checking for a restore creates no recovery folder.
  EXPECT_FALSE(std::filesystem::exists(layout.recovery_dir()));
  EXPECT_TRUE(std::holds_alternative<MarkerRead::Missing>(read_marker(layout).value));
}

// The marker's seq of 7 is older than the pending install's 8, so the marker is deleted and no
// restore is reported.
TEST_F(RestoreMarkerTest, AMarkerOlderThanThePendingInstallIsRemoved) {
  write_marker(7);
  pending_with_seq(8);
  EXPECT_FALSE(restore_in_progress(layout).value());
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

// With equal seqs the marker stays and counts as a restore.
TEST_F(RestoreMarkerTest, AMarkerNotOlderThanThePendingInstallIsARestoreInProgress) {
  write_marker(7);
  pending_with_seq(7);
  EXPECT_TRUE(restore_in_progress(layout).value());
  EXPECT_TRUE(std::filesystem::exists(marker()));
  EXPECT_EQ(marker_seq(layout), 7u);
}

TEST_F(RestoreMarkerTest, AMarkerWithoutAPendingInstallIsARestoreInProgress) {
  write_marker(7);
  EXPECT_TRUE(restore_in_progress(layout).value());
  // A state without a pending install, or one that does not parse, also leaves the marker
  // counting.
  write_file(state::state_path(layout), R"({"seq": 30})");
  EXPECT_TRUE(restore_in_progress(layout).value());
  write_file(state::state_path(layout), "damaged");
  EXPECT_TRUE(restore_in_progress(layout).value());
  EXPECT_TRUE(std::filesystem::exists(marker()));
}

// Even with a pending seq of 8, which would retire a parsed marker of 0, an unparsable marker is
// kept and counted, with seq 0.
TEST_F(RestoreMarkerTest, AMarkerThatCannotBeParsedCountsAsARestoreWithSeqZero) {
  write_file(marker(), "{}");
  pending_with_seq(8);
  EXPECT_TRUE(std::holds_alternative<MarkerRead::Unparsable>(read_marker(layout).value));
  EXPECT_TRUE(restore_in_progress(layout).value());
  EXPECT_EQ(marker_seq(layout), 0u);
  EXPECT_TRUE(std::filesystem::exists(marker()));
}

TEST_F(RestoreMarkerTest, AMarkerThatIsNoFileCountsAsARestore) {
  // A folder in the marker's place reads as Unparsable, like bad content.
  std::filesystem::create_directories(marker());
  EXPECT_TRUE(std::holds_alternative<MarkerRead::Unparsable>(read_marker(layout).value));
  EXPECT_TRUE(restore_in_progress(layout).value());
  EXPECT_EQ(marker_seq(layout), 0u);
}

TEST_F(RestoreMarkerTest, AMarkerThatCannotBeRemovedIsAnError) {
  // Unlinking a folder fails with an error other than "not found".
  std::filesystem::create_directories(marker() / "inside");
  // Removing a folder that holds a file fails with "Is a directory" rather than "not found", and
  // that error reaches the caller.
  const auto removed = finish_restore(layout);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), "removing the restore marker: Is a directory");
}

TEST_F(RestoreMarkerTest, AReadRefusedForAMomentIsRepeated) {
  write_marker(7);
  // With every permission removed the read fails until the thread gives owner_read back after 300
  // ms.
  std::filesystem::permissions(marker(), std::filesystem::perms::none);
  auto refused_for_a_moment = [&] {
    std::thread give_back{[&] {
      std::this_thread::sleep_for(300ms);
      std::filesystem::permissions(marker(), std::filesystem::perms::owner_read);
    }};
    const auto started = steady_clock::now();
    // marker_seq must retry the refused read and still return 7 rather than 0; the elapsed time
    // proves it waited for the permission to return.
    const bool read = marker_seq(layout) == 7u;
    const bool waited = steady_clock::now() - started >= 300ms;
    give_back.join();
    return read && waited;
  };
  // Permission checks do not stop the superuser, so under root the case runs in a child process as
  // nobody.
  if (::geteuid() != 0) {
    EXPECT_TRUE(refused_for_a_moment());
    return;
  }
  // The superuser is never refused: run the case as an ordinary user that owns the tree.
  constexpr uid_t nobody = 65534;
  // The tree is handed to nobody first; lchown changes each link itself rather than its target.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.root()))
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(tree.root().c_str(), nobody, nobody), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is dropped before the user, because after setresuid the process could no longer
  // change its group. _exit then ends the child without running the test framework's shutdown.
  if (child == 0) {
    const bool dropped = ::setresgid(nobody, nobody, nobody) == 0 && ::setresuid(nobody, nobody, nobody) == 0;
    ::_exit(dropped && refused_for_a_moment() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child's exit status carries its result back to the parent.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(RestoreMarkerTest, FinishRestoreRemovesTheMarkerAndAMissingOneIsDone) {
  write_marker(3);
  EXPECT_TRUE(finish_restore(layout));
  EXPECT_FALSE(std::filesystem::exists(marker()));
  // A second call, with no marker left, also succeeds.
  EXPECT_TRUE(finish_restore(layout));
}

}  // namespace
}  // namespace brevol_backup::restore
