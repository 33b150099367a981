// JSON text written straight from values: byte for byte what the JSON
// library writes for the same value, and answer scripts whose literal reads
// back as the JSON text it carries.
#include "shell/bridge_json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/bridge.h"
#include "support/json_write.h"

namespace brevol::shell::bridge {
namespace {

// The JSON library's own output for the same string is the reference every test in this file
// compares against.
std::string library_text(std::string_view text) { return json::dump(json::OrderedJson(std::string(text))); }

// Writes with raw line separators by default, which is how the library writes them.
std::string written(std::string_view text, LineSeparators separators = LineSeparators::raw) {
  std::string out;
  append_json_string(out, text, separators);
  return out;
}

TEST(BridgeJson, TextIsWrittenAsTheJsonLibraryWritesIt) {
  // The control-character case gives its length, 10, so the leading NUL byte is kept. In
  // `"a\xE2\x82" "b"` the split literal keeps `b` from being read as a hex digit of the escape.
  const std::string tricky[] = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      std::string("\0\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x7f", 10),
      "non-BMP \xF0\x9F\x98\x80 and BMP \xE2\x82\xAC",
      "line \xE2\x80\xA8 paragraph \xE2\x80\xA9",
      "</script><!--",
      // Not UTF-8: stray, cut, overlong, surrogate and out-of-range sequences.
      "\x80", "a\xC3", "\xC0\xAF", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80", "\xFF\xFE",
      "a\xE2\x82" "b", "\xF0\x9F\x98", "\xF0\x9F\x98\"", "\xE2\x82\xE2\x82\xAC",
  };
  // `PrintToString` shows failing inputs as escaped bytes, since many are not printable.
  for (const std::string& text : tricky) EXPECT_EQ(written(text), library_text(text)) << testing::PrintToString(text);
}

// Every pair of bytes, and four-byte sequences from the leads of UTF-8's
// ranges through the edges of what may follow them, valid or not.
TEST(BridgeJson, EveryShortByteSequenceMatchesTheJsonLibrary) {
  // This gives 65,536 two-byte sequences plus 10 × 16 × 16 × 16 = 40,960 four-byte ones.
  const unsigned char leads[] = {0xC2, 0xDF, 0xE0, 0xE1, 0xE2, 0xED, 0xEF, 0xF0, 0xF3, 0xF4};
  const unsigned char edges[] = {0x00, 0x22, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                 0xA0, 0xA8, 0xBF, 0xC0, 0xC2, 0xE2, 0xF0, 0xFF};
  std::vector<std::string> sequences;
  for (int first = 0; first < 256; ++first)
    for (int second = 0; second < 256; ++second) sequences.push_back({static_cast<char>(first), static_cast<char>(second)});
  for (unsigned char lead : leads)
    for (unsigned char second : edges)
      for (unsigned char third : edges)
        for (unsigned char fourth : edges)
          sequences.push_back({static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third),
                               static_cast<char>(fourth)});
  int mismatches = 0;
  for (const std::string& sequence : sequences) {
    if (written(sequence) == library_text(sequence)) continue;
    // Only the first five mismatches are reported so that a systematic difference does not flood
    // the output; the total is still checked below.
    if (++mismatches <= 5) ADD_FAILURE() << testing::PrintToString(sequence);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(BridgeJson, LineSeparatorsAreEscapedOnlyWhereAScriptReadsTheText) {
  const std::string text = "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xAA";
  EXPECT_EQ(written(text), library_text(text));
  EXPECT_EQ(written(text, LineSeparators::escaped), "\"a\\u2028b\\u2029c\xE2\x80\xAA\"");
  // The escaped form still parses back to the original bytes.
  EXPECT_EQ(json::Json::parse(written(text, LineSeparators::escaped)), text);
}

TEST(BridgeJson, NumbersAreWrittenAsTheJsonLibraryWritesThem) {
  // Includes both ends of the int64 range, where negating the minimum would overflow.
  for (std::int64_t number : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max()}) {
    std::string out;
    append_json_integer(out, number);
    EXPECT_EQ(out, json::dump(json::OrderedJson(number)));
  }
  // Covers negative zero, the smallest subnormal, a value past 2^64 and the non-finite values, all
  // of which must match whatever the library writes.
  const double floats[] = {0.0, -0.0, 1.0, 0.1, -2.5e-7, 1e300, 123456789012345680000.0, 5e-324,
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::nan("")};
  for (double number : floats) {
    std::string out;
    append_json_float(out, number);
    EXPECT_EQ(out, json::dump(json::OrderedJson(number))) << number;
  }
}

TEST(BridgeJson, AnAnswerScriptCarriesItsJsonTextAsOneLiteral) {
  // The fixed prefix of the answer script for id 7 with success true.
  const std::string head = "window.__BREVOL__&&window.__BREVOL__.__answer(7,true,";
  const std::string texts[] = {
      R"([{"name":"Tea \"green\"","note":"a\\b\nc"}])",
      "\"line \xE2\x80\xA8 paragraph \xE2\x80\xA9 emoji \xF0\x9F\x98\x80 </script>\"",
      "\"cut \xE2\x82\"",  // not UTF-8: reaches the page as U+FFFD
  };
  for (const std::string& text : texts) {
    const std::string script = answer_script(7, true, text);
    ASSERT_TRUE(script.starts_with(head) && script.ends_with(");")) << script;
    // The literal is what lies between the prefix and the two closing characters `);`.
    const std::string literal = script.substr(head.size(), script.size() - head.size() - 2);
    EXPECT_EQ(literal.find("\xE2\x80\xA8"), std::string::npos);
    // Compares decoded strings, so the cut sequence only needs to read back as the library reads
    // it.
    EXPECT_EQ(json::Json::parse(literal).get<std::string>(),
              json::Json::parse(library_text(text)).get<std::string>());
  }
  // The event name's quotes are escaped, and the payload `{}` is carried as a string literal, not
  // as an object.
  EXPECT_EQ(event_script("sale \"1\"", "{}"), R"(window.__BREVOL__&&window.__BREVOL__.__event("sale \"1\"","{}");)");
}

}  // namespace
}  // namespace brevol::shell::bridge
