/*
 * Tests the text form of a PIN record and of what is shown from it. Writing a record gives compact
 * JSON with its keys in one fixed order, and reading that text back gives the same record. Reading
 * accepts keys in any order, unknown keys and surrounding whitespace. It refuses any text that is
 * not exactly one complete, well-typed record, and the tests also pin down the JSON of the status
 * view and of each verify outcome.
 */
#include <gtest/gtest.h>

#include "offline_unlock/record.h"

namespace brevol::testing {
namespace {

using pin::Record;

// One record used both ways: sample_text must be exactly what record_text writes for it, and
// parse_record of that text must give it back field for field.
const Record sample{.v = 1,
                    .user_id = "u-7",
                    .salt = "AAECAwQFBgcICQoLDA0ODw==",
                    .hash = "c2FsdA==",
                    .iterations = 600000,
                    .pin_length = 6,
                    .created_at_ms = 1700000000000,
                    .failures = 2,
                    .locked_until_ms = 0};

constexpr std::string_view sample_text =
    R"({"v":1,"userId":"u-7","salt":"AAECAwQFBgcICQoLDA0ODw==","hash":"c2FsdA==","iterations":600000,)"
    R"("pinLength":6,"createdAtMs":1700000000000,"failures":2,"lockedUntilMs":0})";

TEST(Record, IsWrittenCompactInItsKeyOrder) {
  auto text = pin::record_text(sample);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, sample_text);
  // Reading the written text closes the round trip, so a key renamed on only one side fails here.
  EXPECT_EQ(pin::parse_record(*text), sample);
}

TEST(Record, ReadsKeysInAnyOrderIgnoringUnknownOnesAndTrailingSpace) {
  // Keys in reverse order, an unknown "extra" key holding an array, and a leading space plus a
  // trailing space and newline still read as sample.
  const std::string reordered =
      R"( {"lockedUntilMs":0,"failures":2,"createdAtMs":1700000000000,"pinLength":6,"iterations":600000,)"
      R"("hash":"c2FsdA==","salt":"AAECAwQFBgcICQoLDA0ODw==","userId":"u-7","extra":[1],"v":1} )"
      "\n";
  EXPECT_EQ(pin::parse_record(reordered), sample);
}

TEST(Record, ATextThatIsNotACompleteRecordIsUnreadable) {
  const std::string whole(sample_text);
  // Swaps the first occurrence of from in the sample text; every from below occurs in sample_text,
  // so find never returns npos here.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = whole;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each case breaks one rule: empty or non-JSON text; a top-level array or null; trailing text or
  // a second record; a missing key; a wrong JSON type; a negative length; a fraction for a count.
  // 4294967296 is 2^32, one past a 32-bit iteration count. 9223372036854775808 is 2^63, one past a
  // signed 64-bit millisecond time.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      "null",
      whole + "x",
      whole + whole,
      replaced(R"("v":1,)", ""),
      replaced(R"("v":1)", R"("v":"1")"),
      replaced(R"("v":1)", R"("v":256)"),
      replaced(R"("pinLength":6)", R"("pinLength":-1)"),
      replaced(R"("iterations":600000)", R"("iterations":4294967296)"),
      replaced(R"("failures":2)", R"("failures":2.5)"),
      replaced(R"("createdAtMs":1700000000000)", R"("createdAtMs":9223372036854775808)"),
      replaced(R"("lockedUntilMs":0)", R"("lockedUntilMs":null)"),
      replaced(R"("userId":"u-7")", R"("userId":7)"),
      replaced(R"("salt":"AAECAwQFBgcICQoLDA0ODw==")", R"("salt":true)"),
  };
  for (const std::string& text : cases) EXPECT_EQ(pin::parse_record(text), std::nullopt) << text;
}

TEST(Record, IsReadWholeAndAsPlainText) {
  using namespace std::string_literals;
  const std::string whole(sample_text);
  // A NUL after the record, with or without more bytes, and a UTF-8 byte-order mark before it are
  // refused. The whole string is read, not only up to its first NUL, and the mark is not skipped
  // as whitespace.
  const std::string cases[] = {
      whole + "\0"s + "junk",
      whole + "\0"s,
      "\xEF\xBB\xBF" + whole,
  };
  for (const std::string& text : cases) EXPECT_EQ(pin::parse_record(text), std::nullopt) << text;
}

TEST(Record, StatusShowsNoSaltOrHash) {
  // The status keeps userId, pinLength, createdAtMs, failures and lockedUntilMs in this order.
  EXPECT_EQ(pin::to_json(pin::status_of(sample)).dump(),
            R"({"userId":"u-7","pinLength":6,"createdAtMs":1700000000000,"failures":2,"lockedUntilMs":0})");
}

TEST(Record, OutcomesAreTaggedByOutcome) {
  // Every outcome carries an "outcome" tag. Wrong{3, 0} writes its two numbers as
  // attemptsBeforeWait then lockedUntilMs, and NotJudged is written as "unavailable" with its
  // reason in camel case.
  const std::pair<pin::VerifyOutcome, std::string_view> cases[] = {
      {pin::Unlocked{}, R"({"outcome":"unlocked"})"},
      {pin::Wrong{3, 0}, R"({"outcome":"wrong","attemptsBeforeWait":3,"lockedUntilMs":0})"},
      {pin::LockedOut{42}, R"({"outcome":"lockedOut","lockedUntilMs":42})"},
      {pin::Wiped{}, R"({"outcome":"wiped"})"},
      {pin::NotJudged{pin::Unavailable::no_verifier}, R"({"outcome":"unavailable","reason":"noVerifier"})"},
      {pin::NotJudged{pin::Unavailable::other_user}, R"({"outcome":"unavailable","reason":"otherUser"})"},
      {pin::NotJudged{pin::Unavailable::expired}, R"({"outcome":"unavailable","reason":"expired"})"},
  };
  for (const auto& [outcome, text] : cases) EXPECT_EQ(pin::to_json(outcome).dump(), text);
}

}  // namespace
}  // namespace brevol::testing
