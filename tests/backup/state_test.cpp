/*
 * Tests the state-file operations on a temporary tree. An operation takes the lock, loads
 * state.json from the recovery folder and applies its change. As these tests expect, it then
 * writes the whole record back through a temporary file, with seq raised even when nothing
 * changed. The fixture shortens patience to two seconds, writes records with state_text and reads
 * them with parse_state, so these tests rest on the record format checked elsewhere. Covered are
 * permissions, the sweep of stale temporaries, setting unparsable files aside under timestamped
 * names, seq numbering against the restore marker, each operation's rule, and failures that must
 * leave the old file as it was.
 */
#include "state.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "temp_tree.h"

namespace brevol_backup::state {
namespace {

using namespace std::chrono;
using testing_tree::mode_of;
using testing_tree::read_file;
using testing_tree::TempTree;
using testing_tree::write_file;

// 2025-03-01T10:20:30Z, the base of the instants below.
const Instant march_first = sys_days{2025y / March / 1} + 10h + 20min + 30s;

// A record as the library writes it: schema 1 and the given seq.
UpdateState numbered(std::uint64_t seq) {
  UpdateState state;
  state.schema = 1;
  state.seq = seq;
  return state;
}

// "state.json.damaged-" and a UTC time like 20250301T102030.123.
bool is_damaged_name(std::string_view name) {
  constexpr std::string_view prefix = "state.json.damaged-";
  constexpr std::string_view shape = "ddddddddTdddddd.ddd";
  // The length check comes first, so the loop never reads past the name; a "-2" collision suffix
  // therefore fails this shape.
  if (!name.starts_with(prefix) || name.size() != prefix.size() + shape.size()) return false;
  name.remove_prefix(prefix.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A 'd' in the shape stands for any digit; every other character must match exactly.
    const bool ok = shape[i] == 'd' ? (name[i] >= '0' && name[i] <= '9') : name[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

class StateFileTest : public testing::Test {
 protected:
  // Two seconds bounds any wait on the lock or on an unreadable file; TearDown restores the
  // ten-second default that other suites expect.
  void SetUp() override { set_patience(seconds(2)); }
  void TearDown() override { set_patience(seconds(10)); }

  std::filesystem::path recovery() const { return layout.recovery_dir(); }
  std::filesystem::path state_file() const { return state_path(layout); }
  void store(const UpdateState& state) const { write_file(state_file(), state_text(state)); }
  // Writes the restore journal with a given seq; updates must number their write above it.
  void write_marker(std::uint64_t seq) const {
    write_file(recovery() / "restore-journal.json", R"({"version":"0.4.8","phase":"started","seq":)" +
                                                        std::to_string(seq) + R"(,"at":"2025-03-01T10:20:30Z"})");
  }
  // A parse failure is reported with the file's text, and the default record is returned so the
  // test can go on comparing.
  UpdateState stored() const {
    auto state = parse_state(read_file(state_file()));
    EXPECT_TRUE(state) << read_file(state_file());
    return state.value_or(UpdateState{});
  }

  TempTree tree;
  layout::Layout layout{tree.root()};
};

TEST_F(StateFileTest, StatePathIsInTheRecoveryFolder) {
  EXPECT_EQ(state_path(layout), tree.root() / "recovery" / "state.json");
}

TEST_F(StateFileTest, AnEmptyObjectIsWrittenBackWholeWithSchemaOne) {
  write_file(state_file(), "{}");
  // "{}" has no pending install, so count_start answers nothing, yet the file is rewritten in full
  // with schema 1 and seq 0 + 1.
  const auto count = count_start(layout, "0.4.9");
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, std::nullopt);
  UpdateState expected;
  expected.schema = 1;
  expected.seq = 1;
  EXPECT_EQ(read_file(state_file()), state_text(expected));
}

TEST_F(StateFileTest, CreatesItsFolderAndFilesForThisUserOnly) {
  ASSERT_TRUE(count_start(layout, "0.4.9"));
  // Folder 0700 and both files 0600: only the owner can read or write them.
  EXPECT_EQ(mode_of(recovery()), 0700u);
  EXPECT_EQ(mode_of(state_file()), 0600u);
  EXPECT_EQ(mode_of(recovery() / "state.lock"), 0600u);
}

TEST_F(StateFileTest, EveryOperationWritesEvenWhenNothingChanges) {
  store(numbered(6));
  ASSERT_TRUE(count_start(layout, "0.4.9"));
  // count_start found no pending install and changed nothing, yet seq went 6 → 7; take_outcome
  // with no outcome then makes it 8.
  EXPECT_EQ(stored().seq, 7u);
  ASSERT_TRUE(take_outcome(layout, "0.4.9"));
  EXPECT_EQ(stored().seq, 8u);
}

TEST_F(StateFileTest, SweepsLeftoverTemporariesOnly) {
  store(UpdateState{});
  // Only state.json.tmp and state.json.<digits>.tmp are expected to go; the damaged copy, a name
  // ending in .tmp.keep and an unrelated .tmp file stay.
  for (const auto* name : {"state.json.4242.tmp", "state.json.tmp", "state.json.damaged-20250301T102030.123",
                           "state.json.4242.tmp.keep", "notes.tmp"})
    write_file(recovery() / name, "x");
  ASSERT_TRUE(count_start(layout, "0.4.9"));
  EXPECT_FALSE(std::filesystem::exists(recovery() / "state.json.4242.tmp"));
  EXPECT_FALSE(std::filesystem::exists(recovery() / "state.json.tmp"));
  EXPECT_TRUE(std::filesystem::exists(recovery() / "state.json.damaged-20250301T102030.123"));
  EXPECT_TRUE(std::filesystem::exists(recovery() / "state.json.4242.tmp.keep"));
  EXPECT_TRUE(std::filesystem::exists(recovery() / "notes.tmp"));
}

TEST_F(StateFileTest, AnUnparsableFileIsSetAsideAndTheOperationGoesOnWithDefaults) {
  // Duplicate keys make the file unparsable, which is treated as damage rather than as an error.
  write_file(state_file(), "{\"seq\": 9, \"seq\": 10}");
  const auto count = count_start(layout, "0.4.9");
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, std::nullopt);
  // The defaults start at seq 0, so the write that replaces the damaged file is numbered 1.
  EXPECT_EQ(stored(), numbered(1));

  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(recovery()))
    if (entry.path().filename().string().starts_with("state.json.damaged-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(is_damaged_name(aside[0].filename().string())) << aside[0];
  EXPECT_EQ(read_file(aside[0]), "{\"seq\": 9, \"seq\": 10}");
}

TEST_F(StateFileTest, RebuildDamagedWritesOnlyInThePlaceOfAnUnparsableFile) {
  // The rebuild copies the seq it is handed into pending, which reveals whether that seq is
  // already the one of the write being made.
  const auto rebuild = [](UpdateState& state) { state.pending = Pending{"0.4.8", "0.4.9", 0, march_first, state.seq}; };
  // A file that parses, and no file, are left as they are.
  store(numbered(5));
  const std::string whole = read_file(state_file());
  auto untouched = rebuild_damaged(layout, rebuild);
  ASSERT_TRUE(untouched) << untouched.error().display();
  EXPECT_EQ(*untouched, std::nullopt);
  EXPECT_EQ(read_file(state_file()), whole);
  std::filesystem::remove(state_file());
  // value_or with a path turns an error into a value that cannot equal nullopt, so only a
  // successful "nothing to rebuild" passes.
  EXPECT_EQ(rebuild_damaged(layout, rebuild).value_or(state_file()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(state_file()));

  // A seq one beyond the 64-bit range is unparsable, so this file counts as damaged.
  const std::string damaged = "{\"schema\": 1, \"seq\": 18446744073709551616}";
  write_file(state_file(), damaged);
  auto rebuilt = rebuild_damaged(layout, rebuild);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  ASSERT_TRUE(*rebuilt);
  EXPECT_TRUE(is_damaged_name((*rebuilt)->filename().string())) << **rebuilt;
  EXPECT_EQ(read_file(**rebuilt), damaged);
  UpdateState expected = numbered(1);
  // Pending seq is 1: the rebuild saw seq already raised from the default 0.
  expected.pending = Pending{"0.4.8", "0.4.9", 0, march_first, 1};
  EXPECT_EQ(stored(), expected);
}

TEST_F(StateFileTest, TwoDamagedFilesInOneMillisecondBothSurvive) {
  // The 400us is dropped and the name keeps only the milliseconds, .123, so both calls compute the
  // same name.
  const Instant now = march_first + 123ms + 400us;
  write_file(state_file(), "first");
  const auto first = set_damaged_aside(state_file(), now, steady_clock::now());
  write_file(state_file(), "second");
  const auto second = set_damaged_aside(state_file(), now, steady_clock::now());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "state.json.damaged-20250301T102030.123");
  // The second copy gets "-2" and does not replace the first.
  EXPECT_EQ(second->filename(), "state.json.damaged-20250301T102030.123-2");
  EXPECT_EQ(read_file(*first), "first");
  EXPECT_EQ(read_file(*second), "second");
  // Setting aside moves the file, so nothing remains at the state path.
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

// One seq case: the stored seq, an optional restore-marker seq, and the seq the next write must
// carry.
struct SeqCase {
  const char* name;
  std::uint64_t stored;
  std::optional<std::uint64_t> marker;
  std::uint64_t written;
};

class SeqTest : public StateFileTest, public testing::WithParamInterface<SeqCase> {};

TEST_P(SeqTest, RisesAboveTheStoredNumberAndTheRestoreMarker) {
  store(numbered(GetParam().stored));
  if (GetParam().marker) write_marker(*GetParam().marker);
  const auto written = update(layout, [](UpdateState&) {});
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->seq, GetParam().written);
  EXPECT_EQ(stored().seq, GetParam().written);
}

constexpr auto seq_max = std::numeric_limits<std::uint64_t>::max();

// The write takes one above the larger of stored and marker and stops at the top: stored 3 with
// marker 10 gives 11, stored 12 with marker 10 gives 13, and the maximum on either side stays the
// maximum.
INSTANTIATE_TEST_SUITE_P(Cases, SeqTest,
                         testing::Values(SeqCase{"NoMarker", 5, std::nullopt, 6}, SeqCase{"MarkerAbove", 3, 10, 11},
                                         SeqCase{"MarkerBelow", 12, 10, 13},
                                         SeqCase{"StoredAtTheTop", seq_max, std::nullopt, seq_max},
                                         SeqCase{"MarkerAtTheTop", 3, seq_max, seq_max}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(StateFileTest, BeginInstallRecordsThePendingInstallWithTheSeqOfItsOwnWrite) {
  store(numbered(20));
  const auto before = system_clock::now();
  ASSERT_TRUE(begin_install(layout, "0.4.8", "0.4.9"));
  const auto after = system_clock::now();
  const auto state = stored();
  ASSERT_TRUE(state.pending);
  EXPECT_EQ(state.pending->from, "0.4.8");
  EXPECT_EQ(state.pending->target, "0.4.9");
  EXPECT_EQ(state.pending->attempts, 0u);
  EXPECT_EQ(state.pending->seq, state.seq);
  // The pending seq equals the record's seq after its own write, 20 + 1 = 21.
  EXPECT_EQ(state.seq, 21u);
  EXPECT_GE(state.pending->started_at, before);
  EXPECT_LE(state.pending->started_at, after);
}

TEST_F(StateFileTest, CountStartCountsOnlyStartsOfThePendingTarget) {
  ASSERT_TRUE(begin_install(layout, "0.4.8", "0.4.9"));
  // attempts rises 0 → 1 → 2; a start of a version other than the target returns nothing and
  // leaves the count alone.
  EXPECT_EQ(count_start(layout, "0.4.9").value(), 1u);
  EXPECT_EQ(count_start(layout, "0.4.9").value(), 2u);
  EXPECT_EQ(count_start(layout, "0.4.8").value(), std::nullopt);
  EXPECT_EQ(stored().pending->attempts, 2u);
}

TEST_F(StateFileTest, CountStartStopsAtTheLargestCount) {
  UpdateState state = numbered(3);
  state.pending = Pending{"0.4.8", "0.4.9", std::numeric_limits<std::uint32_t>::max(), march_first, 3};
  store(state);
  // The count saturates at the 32-bit maximum and does not wrap to 0.
  EXPECT_EQ(count_start(layout, "0.4.9").value(), std::numeric_limits<std::uint32_t>::max());
}

TEST_F(StateFileTest, MarkCameUpClearsOnlyAPendingInstallOfThatVersion) {
  ASSERT_TRUE(begin_install(layout, "0.4.8", "0.4.9"));
  // came_up is recorded for any version, but pending survives because 0.4.8 is not its target.
  ASSERT_TRUE(mark_came_up(layout, "0.4.8"));
  auto state = stored();
  EXPECT_TRUE(state.pending);
  ASSERT_TRUE(state.came_up);
  EXPECT_EQ(state.came_up->version, "0.4.8");

  ASSERT_TRUE(mark_came_up(layout, "0.4.9"));
  state = stored();
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.came_up->version, "0.4.9");
}

TEST_F(StateFileTest, TakeOutcomeAnswersItOnceAndOnlyToItsVersion) {
  UpdateState state = numbered(3);
  state.outcome = Outcome{"0.4.8", "start_failed", "it did not start", true, march_first};
  store(state);
  // An outcome for another version: nothing is returned and the outcome stays.
  EXPECT_EQ(take_outcome(layout, "0.4.9").value(), std::nullopt);
  EXPECT_TRUE(stored().outcome);
  // The matching version gets the outcome and clears it, so the next take finds nothing.
  EXPECT_EQ(take_outcome(layout, "0.4.8").value(), state.outcome);
  EXPECT_FALSE(stored().outcome);
  EXPECT_EQ(take_outcome(layout, "0.4.8").value(), std::nullopt);
}

TEST_F(StateFileTest, AckRevertRemovesTheRecordOnlyForItsExactInstant) {
  UpdateState state = numbered(3);
  state.revert = RevertRecord{"manager", "pin", "0.4.9", "0.4.8", march_first + 250us, std::nullopt};
  store(state);
  // One microsecond off does not match; the record stays, but the call still writes, raising seq 3
  // → 4.
  EXPECT_FALSE(ack_revert(layout, march_first + 251us).value());
  EXPECT_TRUE(stored().revert);
  EXPECT_EQ(stored().seq, 4u);
  EXPECT_TRUE(ack_revert(layout, march_first + 250us).value());
  EXPECT_FALSE(stored().revert);
}

TEST_F(StateFileTest, OtherProgramsRecordsAreKeptAsReadAndUnknownKeysDropped) {
  const std::string text = R"({"schema": 7, "seq": 2, "future": true,
    "lastBackup": {"result": "ok", "reason": "manual", "at": "2025-03-01T12:20:30+02:00", "durationMs": 9,
                   "exitCode": 0, "newKey": 1},
    "lastRestored": {"version": "0.4.7", "backupCreatedAt": "2025-03-01T10:20:30.5Z"}})";
  write_file(state_file(), text);
  // Parsed with the same rules, so the comparison uses normalised values, such as the +02:00 time
  // moved to UTC.
  const auto before = parse_state(text).value();
  ASSERT_TRUE(count_start(layout, "0.4.9"));
  const auto written = read_file(state_file());
  EXPECT_EQ(written.find("future"), std::string::npos);
  EXPECT_EQ(written.find("newKey"), std::string::npos);
  const auto after = stored();
  // The file said schema 7; the rewrite stamps 1.
  EXPECT_EQ(after.schema, 1u);
  EXPECT_EQ(after.last_backup, before.last_backup);
  EXPECT_EQ(after.last_restored, before.last_restored);
}

TEST_F(StateFileTest, RemovePendingEndsAnyPendingInstall) {
  ASSERT_TRUE(begin_install(layout, "0.4.8", "0.4.9"));
  // remove_pending is itself a change function that update applies.
  ASSERT_TRUE(update(layout, remove_pending));
  EXPECT_FALSE(stored().pending);
}

TEST_F(StateFileTest, AFileThatCannotBeReadIsRetriedUntilThePatienceEnds) {
  // Root reads the file despite mode 0, so the failure this test needs cannot happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its permissions";
  set_patience(milliseconds(300));
  // Mode 0 makes opening fail with permission denied, which is retried until the patience ends and
  // not treated as damage.
  write_file(state_file(), state_text(numbered(3)), 0);
  const auto started = steady_clock::now();
  const auto result = count_start(layout, "0.4.9");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "reading the update state, which is there: Permission denied");
  EXPECT_GE(steady_clock::now() - started, milliseconds(300));
  // Unlike an unparsable file, an unreadable one is not set aside.
  EXPECT_TRUE(std::filesystem::exists(state_file()));
}

TEST_F(StateFileTest, AFolderInThePlaceOfTheFileIsSetAsideAsDamaged) {
  std::filesystem::create_directories(state_file() / "inside");
  ASSERT_TRUE(count_start(layout, "0.4.9"));
  // The directory is handled like unparsable content: set aside and replaced by a fresh record
  // numbered 1.
  EXPECT_EQ(stored(), numbered(1));
  std::size_t damaged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(recovery()))
    if (is_damaged_name(entry.path().filename().string())) ++damaged;
  EXPECT_EQ(damaged, 1u);
}

TEST_F(StateFileTest, NoDescriptorItOpensIsInheritedByAProgramStartedMeanwhile) {
  store(numbered(1));
  // Descriptors a child would inherit, taken before and during the change; anything the operation
  // has open must not appear among them.
  const auto before = testing_tree::inheritable_descriptors();
  std::vector<int> during;
  // The change runs while the lock is held and the file has been read.
  ASSERT_TRUE(update(layout, [&](UpdateState&) { during = testing_tree::inheritable_descriptors(); }));
  EXPECT_EQ(during, before);
}

TEST_F(StateFileTest, AFailedWriteLeavesTheOldFileAsItWas) {
  store(numbered(5));
  const auto before = read_file(state_file());
  // A folder where the temporary goes: the sweep cannot remove it.
  const auto temporary = recovery() / ("state.json." + std::to_string(::getpid()) + ".tmp");
  write_file(temporary / "blocker", "x");
  const auto result = count_start(layout, "0.4.9");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "creating " + temporary.string() + ": Is a directory");
  // The failed write leaves the old record byte for byte.
  EXPECT_EQ(read_file(state_file()), before);
}

TEST_F(StateFileTest, ReadHidesEveryProblemBehindTheDefaultRecord) {
  // With no file, read returns the default record.
  EXPECT_EQ(read(layout), UpdateState{});
  write_file(state_file(), "{\"seq\":");
  // Unparsable text also reads as the default, and read leaves the file where it is instead of
  // setting it aside.
  EXPECT_EQ(read(layout), UpdateState{});
  EXPECT_EQ(read_file(state_file()), "{\"seq\":");
  store(numbered(8));
  EXPECT_EQ(read(layout), numbered(8));
}

TEST_F(StateFileTest, LoadTellsTheFourCasesApart) {
  // load reports its result as a variant: Missing, Unparsable, Parsed with the record, or
  // Unreadable.
  EXPECT_TRUE(std::holds_alternative<Loaded::Missing>(load(state_file()).value));
  write_file(state_file(), "nope");
  EXPECT_TRUE(std::holds_alternative<Loaded::Unparsable>(load(state_file()).value));
  store(numbered(2));
  const auto parsed = load(state_file());
  ASSERT_TRUE(std::holds_alternative<Loaded::Parsed>(parsed.value));
  EXPECT_EQ(std::get<Loaded::Parsed>(parsed.value).state.seq, 2u);
  // A regular file whose every read fails.
  EXPECT_TRUE(std::holds_alternative<Loaded::Unreadable>(load("/proc/self/mem").value));
}

}  // namespace
}  // namespace brevol_backup::state
