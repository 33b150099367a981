// Reading the release record the update server publishes.
#include <gtest/gtest.h>

#include "safe_update/release_record.h"

namespace brevol::safe_update {
namespace {

TEST(ReleaseRecord, ReadsEveryFieldAndTheOptionalOnesMayBeLeftOut) {
  const auto full = parse_release_record(
      R"({"version":"0.5.0","notes":"Faster","date":"2026-12-01","url":"https://r.example/a.tar.gz","signature":"s"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->version, "0.5.0");
  EXPECT_EQ(full->notes, "Faster");
  EXPECT_EQ(full->date, "2026-12-01");
  EXPECT_EQ(full->url, "https://r.example/a.tar.gz");
  EXPECT_EQ(full->signature, "s");

  // Here "notes" is null and "date" is left out: null notes become nullopt and a missing date
  // becomes the empty string.
  const auto bare = parse_release_record(R"({"version":"0.5.0","notes":null,"url":"https://r/a","signature":"s"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->notes, std::nullopt);
  EXPECT_EQ(bare->date, "");
}

// Each case breaks exactly one rule, so the message must name that field: version must be a
// non-empty string, url must use https (http and file are refused), signature is required, notes
// must be text or null, and date, unlike notes, may be left out but not null.
TEST(ReleaseRecord, NamesTheFirstFieldItCannotUse) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[1]", "the release record is not a JSON object"},
      {"{", "the release record cannot be read: the text ends before the JSON value does"},
      {R"({"url":"https://r/a","signature":"s"})", R"(the release record has no usable "version")"},
      {R"({"version":"","url":"https://r/a","signature":"s"})", R"(the release record has no usable "version")"},
      {R"({"version":5,"url":"https://r/a","signature":"s"})", R"(the release record has no usable "version")"},
      {R"({"version":"1","url":"http://r/a","signature":"s"})", R"(the release record has no usable "url")"},
      {R"({"version":"1","url":"file:///etc/passwd","signature":"s"})", R"(the release record has no usable "url")"},
      {R"({"version":"1","url":"https://r/a"})", R"(the release record has no usable "signature")"},
      {R"({"version":"1","url":"https://r/a","signature":"s","notes":3})", R"(the release record has no usable "notes")"},
      {R"({"version":"1","url":"https://r/a","signature":"s","date":null})", R"(the release record has no usable "date")"},
  };
  for (const auto& c : cases) {
    const auto record = parse_release_record(c.text);
    ASSERT_FALSE(record) << c.text;
    EXPECT_EQ(record.error(), c.error) << c.text;
  }
}

TEST(ReleaseRecord, IsReadWholeAndAsPlainText) {
  using namespace std::string_literals;
  const std::string record = R"({"version":"0.5.0","url":"https://r/a","signature":"s"})";
  ASSERT_TRUE(parse_release_record(record));
  // Each case starts with the same valid 55-byte record, so any refusal comes from what is added
  // around it.
  const std::pair<std::string, std::string_view> cases[] = {
      {record + "\0"s + R"({"version":"9.9.9"})", "the release record cannot be read: a NUL byte is not allowed"},
      {"\xEF\xBB\xBF" + record, "the release record cannot be read: a byte-order mark is not allowed"},
      {record + "\n<html>", "the release record cannot be read: data follows the JSON value at byte 57"},
  };
  for (const auto& [text, error] : cases) {
    const auto read = parse_release_record(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), error) << text;
  }
}

}  // namespace
}  // namespace brevol::safe_update
