/*
 * Tests the JSON form of the update state. state_text writes every member of UpdateState in a
 * fixed order as indented JSON, and parse_state reads it back under strict rules. A fully filled
 * record and the default record are checked both ways against their exact text. A table of byte
 * strings then pins down which inputs parse, to what, and which are rejected, followed by the
 * installer words, the exit code range and the schema number.
 */
#include "state_record.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace brevol_backup::state {
namespace {

using namespace std::chrono;

// 2025-03-01T10:20:30Z; every other instant in these records is an offset from it.
const Instant march_first = sys_days{2025y / March / 1} + 10h + 20min + 30s;

// Fills every optional member, so each sub-record and each time precision appears in full_text.
UpdateState full_record() {
  UpdateState s;
  s.schema = 1;
  s.seq = 42;
  s.pending = Pending{"0.4.8", "0.4.9", 2, march_first, 41};
  // 28 days before March 1 of 2025 is February 1, and the extra 120ms is written as ".120Z".
  s.came_up = CameUp{"0.4.8", march_first - days{28} + 120ms};
  // At is 30s earlier plus 123456us, written 10:20:00.123456Z: the fraction takes as many
  // three-digit groups as it needs, and whole seconds get none.
  s.last_backup = BackupReport{"ok",
                               "pre-update",
                               "0.4.8",
                               std::nullopt,
                               march_first - 30s + 123456us,
                               1234,
                               -1,
                               manifest::InstallerSource::Download,
                               std::nullopt};
  s.outcome = Outcome{"0.4.9", "start_failed", "it \"stopped\"\\ \n\x01 é", true, march_first + 1ns};
  s.revert = RevertRecord{"manager", std::nullopt, "0.4.9", "0.4.8", march_first + 2s, std::nullopt};
  s.last_restored = LastRestored{"0.4.8", march_first - days{1}};
  return s;
}

// Two-space indents, one member per line, and no line break after the closing brace.
constexpr std::string_view full_text = R"({
  "schema": 1,
  "seq": 42,
  "pending": {
    "from": "0.4.8",
    "target": "0.4.9",
    "attempts": 2,
    "startedAt": "2025-03-01T10:20:30Z",
    "seq": 41
  },
  "cameUp": {
    "version": "0.4.8",
    "at": "2025-02-01T10:20:30.120Z"
  },
  "lastBackup": {
    "result": "ok",
    "reason": "pre-update",
    "oldVersion": "0.4.8",
    "newVersion": null,
    "at": "2025-03-01T10:20:00.123456Z",
    "durationMs": 1234,
    "exitCode": -1,
    "installer": "download",
    "backupBytes": null
  },
  "outcome": {
    "version": "0.4.9",
    "reason": "start_failed",
    "detail": "it \"stopped\"\\ \n\u0001 é",
    "restored": true,
    "at": "2025-03-01T10:20:30.000000001Z"
  },
  "revert": {
    "by": "manager",
    "verifier": null,
    "from": "0.4.9",
    "to": "0.4.8",
    "at": "2025-03-01T10:20:32Z",
    "databaseKeptAs": null
  },
  "lastRestored": {
    "version": "0.4.8",
    "backupCreatedAt": "2025-02-28T10:20:30Z"
  }
})";

// Absent optional members are written as null, not left out.
constexpr std::string_view default_text = R"({
  "schema": 0,
  "seq": 0,
  "pending": null,
  "cameUp": null,
  "lastBackup": null,
  "outcome": null,
  "revert": null,
  "lastRestored": null
})";

TEST(StateTextTest, WritesEveryMemberInOrderAsPrettyJsonWithoutAFinalLineBreak) {
  EXPECT_EQ(state_text(full_record()), full_text);
  EXPECT_EQ(state_text(UpdateState{}), default_text);
}

TEST(StateTextTest, ReadsBackWhatItWrote) {
  EXPECT_EQ(parse_state(full_text), full_record());
  EXPECT_EQ(parse_state(default_text), UpdateState{});
}

UpdateState with_seq(std::uint64_t seq) {
  UpdateState s;
  s.seq = seq;
  return s;
}

UpdateState with_pending(Pending pending) {
  UpdateState s;
  s.pending = std::move(pending);
  return s;
}

// One row of the parse table: its test name, the input bytes and the record expected.
struct ReadCase {
  const char* name;
  std::string bytes;
  std::optional<UpdateState> expected;  // none: unparsable
};

class ParseStateTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ParseStateTest, ReadsByTheFileRules) { EXPECT_EQ(parse_state(GetParam().bytes), GetParam().expected); }

// The four members of a pending record without its seq, spliced into several cases below.
const std::string pending_object = R"("from":"a","target":"b","attempts":1,"startedAt":"2025-03-01T10:20:30Z")";

// Rules shown by the rows: one leading byte order mark is accepted but not two; only blanks may
// follow the object, and the NUL case is built with an explicit length of 13 so the bytes after it
// are kept; a missing pending seq reads as 0 but an explicit null fails; seq must be a plain
// unsigned 64-bit integer; attempts must fit 32 bits; an offset time is moved to UTC; duplicate
// keys fail at any depth, even inside an unknown key; a positional array must have exactly the
// member count and include seq.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStateTest,
    testing::Values(
        ReadCase{"ZeroBytes", "", std::nullopt}, ReadCase{"WhiteSpaceOnly", " \n\t", std::nullopt},
        ReadCase{"EmptyObject", "{}", UpdateState{}}, ReadCase{"ByteOrderMark", "\xEF\xBB\xBF{}", UpdateState{}},
        ReadCase{"TwoByteOrderMarks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", std::nullopt},
        ReadCase{"BlanksAfter", "{} \r\n\t ", UpdateState{}}, ReadCase{"TextAfter", "{} x", std::nullopt},
        ReadCase{"SecondObjectAfter", "{}{}", std::nullopt},
        ReadCase{"TextAfterANulByte", std::string("{}\0{\"seq\": 9}", 13), std::nullopt},
        ReadCase{"NotAnObject", "\"state\"", std::nullopt},
        ReadCase{"PendingNull", R"({"pending": null})", UpdateState{}},
        ReadCase{"PendingWithoutSeq", "{\"pending\":{" + pending_object + "}}",
                 with_pending({"a", "b", 1, march_first, 0})},
        ReadCase{"PendingSeqNull", "{\"pending\":{" + pending_object + ",\"seq\":null}}", std::nullopt},
        ReadCase{"SchemaNull", R"({"schema": null})", std::nullopt},
        ReadCase{"SeqNull", R"({"seq": null})", std::nullopt},
        ReadCase{"SeqLargest", R"({"seq": 18446744073709551615})", with_seq(std::numeric_limits<std::uint64_t>::max())},
        ReadCase{"SeqBeyondRange", R"({"seq": 18446744073709551616})", std::nullopt},
        ReadCase{"SeqNegative", R"({"seq": -1})", std::nullopt},
        ReadCase{"SeqWithDecimalPoint", R"({"seq": 1.0})", std::nullopt},
        ReadCase{"SeqWithExponent", R"({"seq": 1e2})", std::nullopt},
        ReadCase{"SeqAsText", R"({"seq": "3"})", std::nullopt},
        ReadCase{"AttemptsNegative",
                 R"({"pending":{"from":"a","target":"b","attempts":-1,"startedAt":"2025-03-01T10:20:30Z"}})",
                 std::nullopt},
        ReadCase{"AttemptsFraction",
                 R"({"pending":{"from":"a","target":"b","attempts":1.5,"startedAt":"2025-03-01T10:20:30Z"}})",
                 std::nullopt},
        ReadCase{"AttemptsBeyond32Bits",
                 R"({"pending":{"from":"a","target":"b","attempts":4294967296,"startedAt":"2025-03-01T10:20:30Z"}})",
                 std::nullopt},
        ReadCase{"StartedAtWithOffset",
                 R"({"pending":{"from":"a","target":"b","attempts":1,"startedAt":"2025-03-01T12:20:30+02:00"}})",
                 with_pending({"a", "b", 1, march_first, 0})},
        ReadCase{"StartedAtNotAnInstant",
                 R"({"pending":{"from":"a","target":"b","attempts":1,"startedAt":"yesterday"}})", std::nullopt},
        ReadCase{"CameUpWithoutAt", R"({"seq": 4, "cameUp": {"version": "0.4.9"}})", std::nullopt},
        ReadCase{"RequiredTextNull", R"({"cameUp": {"version": null, "at": "2025-03-01T10:20:30Z"}})", std::nullopt},
        ReadCase{"DuplicateTopLevelKey", R"({"seq": 1, "seq": 2})", std::nullopt},
        ReadCase{"DuplicateKeyInSubRecord", "{\"pending\":{" + pending_object + ",\"from\":\"c\"}}", std::nullopt},
        ReadCase{"DuplicateKeyInsideUnknownKey", R"({"future": {"a": 1, "a": 2}})", std::nullopt},
        ReadCase{"UnknownKeysIgnored", R"({"future": {"a": [1, {}]}, "seq": 3})", with_seq(3)},
        ReadCase{"ArrayFormWhole", "[0, 5, null, null, null, null, null, null]", with_seq(5)},
        ReadCase{"ArrayFormShort", "[0, 5]", std::nullopt},
        ReadCase{"ArrayFormLong", "[0, 5, null, null, null, null, null, null, null]", std::nullopt},
        ReadCase{"ArrayFormNullSeq", "[0, null, null, null, null, null, null, null]", std::nullopt},
        ReadCase{"SubRecordArrayForm", R"({"pending": ["a", "b", 1, "2025-03-01T10:20:30Z", 7]})",
                 with_pending({"a", "b", 1, march_first, 7})},
        ReadCase{"SubRecordArrayFormWithoutSeq", R"({"pending": ["a", "b", 1, "2025-03-01T10:20:30Z"]})",
                 std::nullopt}),
    [](const auto& info) { return std::string{info.param.name}; });

// Splices the installer and exit code in verbatim, so callers pass JSON tokens such as "\"cache\""
// or null, not bare words.
std::string backup_report_with(std::string_view installer, std::string_view exit_code) {
  return std::string(R"({"lastBackup": {"result": "ok", "reason": "r", "at": "2025-03-01T10:20:30Z",)") +
         R"("durationMs": 5, "exitCode": )" + std::string(exit_code) + R"(, "installer": )" + std::string(installer) +
         "}}";
}

// The installer must be exactly cache, download or missing, with case kept, or null; an object or
// a number fails.
TEST(ParseStateTest, BackupReportInstallerIsOneOfThreeWordsOrNull) {
  for (const auto* word : {"\"cache\"", "\"download\"", "\"missing\"", "null"})
    EXPECT_TRUE(parse_state(backup_report_with(word, "0"))) << word;
  for (const auto* word : {"\"web\"", "\"Cache\"", "{\"cache\": null}", "1"})
    EXPECT_FALSE(parse_state(backup_report_with(word, "0"))) << word;
}

TEST(ParseStateTest, ExitCodeIsASigned32BitNumber) {
  const auto read = parse_state(backup_report_with("null", "-1"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->last_backup->exit_code, -1);
  // A null installer reads as an empty optional.
  EXPECT_EQ(read->last_backup->installer, std::nullopt);
  // 2147483648 is one above the largest signed 32-bit value.
  EXPECT_FALSE(parse_state(backup_report_with("null", "2147483648")));
}

// Parsing keeps an unknown schema as read; StateFileTest shows that a write replaces it with 1.
TEST(ParseStateTest, KeepsAnySchemaNumber) {
  const auto read = parse_state(R"({"schema": 7})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->schema, 7u);
}

}  // namespace
}  // namespace brevol_backup::state
