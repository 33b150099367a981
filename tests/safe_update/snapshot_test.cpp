// The snapshot's JSON, the state holder's change detection and start, the
// version comparison and the skip file.
#include <gtest/gtest.h>

#include <fstream>

#include "manifest.h"
#include "safe_update/safe_update.h"
#include "safe_update/version.h"
#include "testing/temp_dir.h"

namespace brevol::safe_update {
namespace {

using namespace std::chrono;
using namespace update_state;

// Each case pairs a state with the exact text json::dump gives. This pins the key order, with kind
// first and then the fields in the order shown, and shows that an absent optional member is
// written as null rather than left out.
TEST(UpdateSnapshotJson, EachStateIsWrittenWithItsKindFirstAndEveryKeyPresent) {
  const std::vector<std::pair<UpdateState, std::string>> cases = {
      {Idle{}, R"({"kind":"idle"})"},
      {Checking{}, R"({"kind":"checking"})"},
      {Downloading{"0.5.0", 30, 300, 1000}, R"({"kind":"downloading","version":"0.5.0","pct":30,"bytes":300,"totalBytes":1000})"},
      {Downloading{"0.5.0", 0, 17, std::nullopt}, R"({"kind":"downloading","version":"0.5.0","pct":0,"bytes":17,"totalBytes":null})"},
      {BackingUp{"0.5.0", 100}, R"({"kind":"backing_up","version":"0.5.0","pct":100})"},
      {Ready{"0.5.0", "fixes\n", true, std::nullopt}, R"({"kind":"ready","version":"0.5.0","notes":"fixes\n","needsConfirm":true,"blocked":null})"},
      {Ready{"0.5.0", std::nullopt, false, std::vector{BlockedReason::sale_open, BlockedReason::printing}},
       R"({"kind":"ready","version":"0.5.0","notes":null,"needsConfirm":false,"blocked":["sale_open","printing"]})"},
      {Installing{"0.5.0"}, R"({"kind":"installing","version":"0.5.0"})"},
      {Restarting{"0.4.8"}, R"({"kind":"restarting","version":"0.4.8"})"},
      {Done{"0.4.9"}, R"({"kind":"done","version":"0.4.9"})"},
      {Failed{FailureReason::revert_failed, "no program", true}, R"({"kind":"failed","reason":"revert_failed","detail":"no program","restored":true})"},
      {Failed{FailureReason::check_failed, std::nullopt, false}, R"({"kind":"failed","reason":"check_failed","detail":null,"restored":false})"},
  };
  // Whole strings are compared, not parsed JSON, so the key order is part of the check: a
  // reordered key fails even when every value matches.
  for (const auto& [state, text] : cases) EXPECT_EQ(json::dump(to_json(state)), text);
}

TEST(UpdateSnapshotJson, PreviousIsCutToWholeSecondsAndAbsentMembersAreNull) {
  // The saved time carries 999 ms, but the expected "savedAt" ends at :30Z. The fraction is
  // therefore dropped, not rounded up to :31.
  UpdateSnapshot snapshot{Idle{}, "0.4.9", PreviousVersion{"0.4.8", sys_days{2025y / March / 1} + 10h + 20min + 30s + 999ms},
                          std::nullopt, SkippedVersion{"0.5.0", "start_failed"}};
  EXPECT_EQ(json::dump(to_json(snapshot)),
            R"({"state":{"kind":"idle"},"current":"0.4.9","previous":{"version":"0.4.8","savedAt":"2025-03-01T10:20:30Z"},)"
            R"("minimumVersion":null,"skipped":{"version":"0.5.0","reason":"start_failed"}})");
  // The second dump checks each optional member in its other state: previous and skipped are now
  // absent and written as null, while minimumVersion is present with its text.
  snapshot.previous.reset();
  snapshot.skipped.reset();
  snapshot.minimum_version = "0.4.0";
  EXPECT_EQ(json::dump(to_json(snapshot)),
            R"({"state":{"kind":"idle"},"current":"0.4.9","previous":null,"minimumVersion":"0.4.0","skipped":null})");
}

TEST(SafeUpdateSet, OnlyARealChangeGivesASnapshotToSend) {
  // The holder starts with no layout and no guard outcome, so its state is Idle. The first step,
  // Idle again, therefore counts as no change.
  SafeUpdate holder(std::nullopt, "0.4.9", std::nullopt, std::nullopt);
  const Ready ready{"0.5.0", "notes", true, std::vector{BlockedReason::printing}};
  // The steps run in order against one holder, so each expected flag is relative to the state the
  // step before left behind.
  const struct {
    const char* name;
    UpdateState state;
    bool changes;
  } steps[] = {
      {"idle again", Idle{}, false},
      {"ready", ready, true},
      {"the same ready", ready, false},
      {"blocked list withdrawn", Ready{"0.5.0", "notes", true, std::nullopt}, true},
      {"downloading", Downloading{"0.5.0", 30, 300, 1000}, true},
      {"only the bytes differ", Downloading{"0.5.0", 30, 301, 1000}, true},
      {"the same download", Downloading{"0.5.0", 30, 301, 1000}, false},
      {"failed", Failed{FailureReason::backup_failed, "disk", false}, true},
      {"failed, other restored flag", Failed{FailureReason::backup_failed, "disk", true}, true},
  };
  // replace_state returns a snapshot only when the new state differs from the held one. "only the
  // bytes differ" and "other restored flag" show that every field counts, not just the kind or the
  // percent.
  for (const auto& step : steps) {
    auto sent = holder.replace_state(step.state);
    EXPECT_EQ(sent.has_value(), step.changes) << step.name;
    // A returned snapshot must already carry the new state.
    if (sent) EXPECT_EQ(sent->state, step.state) << step.name;
  }
}

TEST(SafeUpdateStart, AGuardOutcomeBecomesTheFailedState) {
  // The reason text of a guard outcome maps to the failed reason shown. The match is exact and
  // case-sensitive, so "revert", "Revert" and any unknown text all fall back to install_failed.
  const struct {
    const char* outcome_reason;
    FailureReason shown;
  } cases[] = {
      {"first_start_failed", FailureReason::first_start_failed}, {"start_failed", FailureReason::start_failed},
      {"migration_failed", FailureReason::migration_failed},     {"install_failed", FailureReason::install_failed},
      {"revert", FailureReason::install_failed},                 {"signature_invalid", FailureReason::signature_invalid},
      {"revert_failed", FailureReason::revert_failed},           {"Revert", FailureReason::install_failed},
      {"something else", FailureReason::install_failed},
  };
  for (const auto& c : cases) {
    // The outcome's detail "it broke" and its true flag reappear unchanged as the Failed state's
    // detail and restored flag.
    brevol_backup::state::Outcome outcome{"0.4.9", c.outcome_reason, "it broke", true, {}};
    SafeUpdate holder(std::nullopt, "0.4.9", outcome, std::nullopt);
    EXPECT_EQ(holder.snapshot().state, UpdateState(Failed{c.shown, "it broke", true})) << c.outcome_reason;
  }
  // Without a guard outcome the holder starts Idle.
  EXPECT_EQ(SafeUpdate(std::nullopt, "0.4.9", std::nullopt, std::nullopt).snapshot().state, UpdateState(Idle{}));
}

TEST(SafeUpdateStart, TheSkipFileNamesAVersionNotOfferedAgain) {
  // The skip file may hold an object with a "version" text, where extra keys such as "by" are
  // ignored, or a one-element array. The reason comes from the guard outcome when there is one and
  // is start_failed otherwise. A version below the running one, such as 0.4.8 under 0.4.9, yields
  // nothing and the file is deleted. A version equal to the running one is kept. A file of any
  // other shape yields nothing but stays in place.
  const struct {
    const char* name;
    const char* file;
    std::optional<const char*> outcome_reason;
    std::optional<SkippedVersion> skipped;
    bool file_stays;
  } cases[] = {
      {"the running version, no outcome", R"({"version":"0.4.9"})", std::nullopt, SkippedVersion{"0.4.9", "start_failed"}, true},
      {"with the guard's outcome", R"({"version":"0.5.0","by":"x"})", "migration_failed", SkippedVersion{"0.5.0", "migration_failed"}, true},
      {"as a one-element array", R"(["0.5.0"])", std::nullopt, SkippedVersion{"0.5.0", "start_failed"}, true},
      {"below the running version", R"({"version":"0.4.8"})", std::nullopt, std::nullopt, false},
      {"not JSON", "version 0.5.0", std::nullopt, std::nullopt, true},
      {"text after the object", R"({"version":"0.5.0"} x)", std::nullopt, std::nullopt, true},
      {"a version that is no text", R"({"version":5})", std::nullopt, std::nullopt, true},
      {"two elements", R"(["0.5.0","0.5.1"])", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Each case gets its own temporary root, so one case's skip file cannot reach the next.
    brevol_testing::TempDir temp;
    const brevol_backup::layout::Layout layout{temp.root()};
    // The skip file lives in the recovery folder, which must exist before the stream can create
    // the file.
    std::filesystem::create_directories(layout.recovery_dir());
    std::ofstream(layout.skip_version_file()) << c.file;
    std::optional<brevol_backup::state::Outcome> outcome;
    // Only the outcome's reason varies between cases. Its version is the running one, and it has
    // no detail.
    if (c.outcome_reason) outcome = brevol_backup::state::Outcome{"0.4.9", *c.outcome_reason, std::nullopt, false, {}};
    SafeUpdate holder(layout, "0.4.9", outcome, std::nullopt);
    EXPECT_EQ(holder.snapshot().skipped, c.skipped) << c.name;
    EXPECT_EQ(std::filesystem::exists(layout.skip_version_file()), c.file_stays) << c.name;
  }
}

// The skip file is read to its end as plain UTF-8 JSON: a NUL does not end
// it early and a byte-order mark is not skipped.
TEST(SafeUpdateStart, ASkipFileWithANulOrAByteOrderMarkSkipsNothing) {
  using namespace std::string_literals;
  // The std::string literals with the s suffix keep the embedded NUL and the junk after it, which
  // a plain character pointer would stop at.
  for (const std::string& file : {R"({"version":"0.5.0"})"s + "\0"s + "junk", "\xEF\xBB\xBF" R"({"version":"0.5.0"})"s}) {
    brevol_testing::TempDir temp;
    const brevol_backup::layout::Layout layout{temp.root()};
    std::filesystem::create_directories(layout.recovery_dir());
    // The file is written in binary with an explicit size, so the NUL and every other byte reach
    // the disk unchanged.
    std::ofstream(layout.skip_version_file(), std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
    SafeUpdate holder(layout, "0.4.9", std::nullopt, std::nullopt);
    EXPECT_EQ(holder.snapshot().skipped, std::nullopt) << file;
  }
}

TEST(SafeUpdateStart, PreviousIsTheNewestBackupAndNoneWithoutOne) {
  brevol_testing::TempDir temp;
  const brevol_backup::layout::Layout layout{temp.root()};
  // With no backup folder under the root, previous is null.
  EXPECT_EQ(SafeUpdate(layout, "0.4.9", std::nullopt, std::nullopt).snapshot().previous, std::nullopt);

  brevol_backup::manifest::Manifest manifest;
  manifest.version = "0.4.8";
  manifest.created_at = sys_days{2025y / March / 1} + 10h;
  manifest.platform = "macos";
  std::filesystem::create_directories(layout.backup_dir("0.4.8"));
  // The manifest must be written before the holder is built, because the holder fills previous
  // when it is constructed.
  ASSERT_TRUE(manifest.write(layout.backup_dir("0.4.8")));
  // previous takes the backup's version and the manifest's created_at as they are. This time has
  // no fraction, so nothing is cut.
  EXPECT_EQ(SafeUpdate(layout, "0.4.9", std::nullopt, std::nullopt).snapshot().previous,
            (PreviousVersion{"0.4.8", manifest.created_at}));
}

// A backup's time is any instant of the years 0000 to 9999 (a clock set far
// off); it is shown as saved, cut to whole seconds.
TEST(SafeUpdateStart, ABackupTimeTheClockCannotHoldIsShownAsSaved) {
  // 2262-04-11T23:47:17Z lies just past the end of a signed 64-bit nanosecond count since 1970,
  // and 1600 lies before its start. Each case must still come back as saved, with only its
  // fraction dropped.
  const struct {
    const char* created_at;
    const char* saved_at;
  } cases[] = {
      {"2262-04-11T23:47:17Z", "2262-04-11T23:47:17Z"},
      {"2300-01-01T00:00:00.999Z", "2300-01-01T00:00:00Z"},
      {"1600-06-30T12:00:00.250Z", "1600-06-30T12:00:00Z"},
  };
  for (const auto& c : cases) {
    brevol_testing::TempDir temp;
    const brevol_backup::layout::Layout layout{temp.root()};
    brevol_backup::manifest::Manifest manifest;
    manifest.version = "0.4.8";
    // The test assumes parse succeeds and dereferences the result directly.
    manifest.created_at = *brevol_backup::instant::parse(c.created_at);
    manifest.platform = "linux";
    std::filesystem::create_directories(layout.backup_dir("0.4.8"));
    ASSERT_TRUE(manifest.write(layout.backup_dir("0.4.8")));
    // The check reads the JSON text rather than the stored time, which pins the shown form with
    // the fraction gone.
    const auto shown = to_json(SafeUpdate(layout, "0.4.9", std::nullopt, std::nullopt).snapshot());
    EXPECT_EQ(shown["previous"]["savedAt"], c.saved_at) << c.created_at;
  }
}

TEST(VersionBelow, ComparesNumericPiecesAndTheShorterPrefixIsBelow) {
  // Pieces are compared as numbers, so 0.4.9 is below 0.4.10 and 1.10 is not below 1.9. When one
  // version is a prefix of the other, the shorter is below, so 0.4 is below 0.4.0 and empty text
  // is below 0.1. The remaining cases pin results for pieces that are not plain digits or are too
  // long: "0.4.9-beta", "x.1", "+1.0", "1. 1" and a 20-digit number, which counts as below 1.
  const struct {
    const char* a;
    const char* b;
    bool below;
  } cases[] = {
      {"0.4.9", "0.4.10", true}, {"0.4.10", "0.4.9", false}, {"1.10", "1.9", false}, {"0.4", "0.4.0", true},
      {"0.4.0", "0.4", false},   {"1.2.0", "1.2.0", false},  {"", "0.1", true},      {"0.4.9-beta", "0.4.9", true},
      {"x.1", "0.1", false},     {"+1.0", "1.0", false},     {"1. 1", "1.1", true},  {"99999999999999999999", "1", true},
  };
  // On failure, both operands are printed.
  for (const auto& c : cases) EXPECT_EQ(version_below(c.a, c.b), c.below) << c.a << " < " << c.b;
}

}  // namespace
}  // namespace brevol::safe_update
