/*
 * Checks that parse_strict reads exactly one JSON value with optional whitespace around it. It
 * refuses NUL bytes, byte-order marks, data after the value and empty text. Its reasons give a
 * 1-based byte position and never repeat the text. With DuplicateKeys it either keeps the last of
 * a repeated key or refuses the text.
 */
#include "support/strict_json.h"

#include <gtest/gtest.h>

namespace brevol::json {
namespace {

using namespace std::string_literals;

TEST(StrictJson, ReadsOneValueWithWhiteSpaceAroundIt) {
  for (const DuplicateKeys duplicates : {DuplicateKeys::last_wins, DuplicateKeys::refused}) {
    auto value = parse_strict(" \t\r\n{\"a\":[1,\"x\"]} \n", duplicates);
    ASSERT_TRUE(value) << value.error();
    // The result must equal the same value parsed without the surrounding whitespace.
    EXPECT_EQ(*value, Json::parse(R"({"a":[1,"x"]})"));
  }
}

TEST(StrictJson, RefusesWhatNlohmannWouldLetThrough) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // The ""s literals keep the embedded NUL bytes, which a plain char pointer would end at.
  const Case cases[] = {
      {"{\"a\":1}\0{\"a\":2}"s, "a NUL byte is not allowed"},
      {"{\"a\":1}\0"s, "a NUL byte is not allowed"},
      {"{\"a\":\"x\0y\"}"s, "a NUL byte is not allowed"},
      {"\xEF\xBB\xBF{\"a\":1}", "a byte-order mark is not allowed"},
  };
  for (const Case& c : cases) {
    for (const DuplicateKeys duplicates : {DuplicateKeys::last_wins, DuplicateKeys::refused}) {
      auto value = parse_strict(c.text, duplicates);
      ASSERT_FALSE(value) << c.text;
      EXPECT_EQ(value.error(), c.error) << c.text;
    }
  }
  // Trailing text, empty text, and a byte-order mark after the value or after leading whitespace
  // are all refused. Only that they fail is checked here.
  for (const std::string text : {"{\"a\":1} x", "", "{\"a\":1} \xEF\xBB\xBF", " \xEF\xBB\xBF{\"a\":1}"})
    EXPECT_FALSE(parse_strict(text, DuplicateKeys::last_wins)) << text;
}

// The reasons go into log lines: each says what is wrong and where, and
// none quotes the text's bytes.
TEST(StrictJson, ReasonsNameTheFaultWithoutQuotingTheText) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // Positions count from 1 at the first offending byte. In the first case `{"a":1}` is 7 bytes and
  // the newline is byte 8, so the `[` is byte 9. In `{"a" 1}` the `1` is byte 6.
  const Case cases[] = {
      {"{\"a\":1}\n[2026-01-01][ERROR] forged", "data follows the JSON value at byte 9"},
      {"1 2", "data follows the JSON value at byte 3"},
      {"{\"a\":1} \xFF", "data follows the JSON value at byte 9"},
      {"", "the text ends before the JSON value does"},
      {" \n", "the text ends before the JSON value does"},
      {"{\"a\":[1,", "the text ends before the JSON value does"},
      {"{\"a\" 1}", "not valid JSON at byte 6"},
      {"{\"a\":\"\xFF\"}", "not valid JSON at byte 7"},
      {"{\"a\":tru\ne}", "not valid JSON at byte 9"},
  };
  for (const Case& c : cases) {
    auto value = parse_strict(c.text, DuplicateKeys::last_wins);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error(), c.error) << c.text;
  }
  // The decoded key holds a newline, but the reason writes it as backslash-n, so it cannot start a
  // new log line.
  auto refused = parse_strict("{\"a\\n[x]\":1,\"a\\n[x]\":2}", DuplicateKeys::refused);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate field `a\\n[x]`");
}

TEST(StrictJson, ARepeatedKeyIsRefusedOrTheLastOneWins) {
  const std::string text = R"({"a":1,"b":{"c":2,"c":3},"a":4})";
  // Last-wins applies at every depth: the top-level a becomes 4 and the nested c becomes 3.
  EXPECT_EQ(parse_strict(text, DuplicateKeys::last_wins).value(), Json::parse(R"({"a":4,"b":{"c":3}})"));
  auto refused = parse_strict(text, DuplicateKeys::refused);
  ASSERT_FALSE(refused);
  // Reading order decides which key is named: the repeated c inside b comes before the second a.
  EXPECT_EQ(refused.error(), "duplicate field `c`");
}

}  // namespace
}  // namespace brevol::json
