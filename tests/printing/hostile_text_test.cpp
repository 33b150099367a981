// Whatever text arrives, rasterise answers with an image or a Render error:
// it never crashes, hangs or draws outside its canvas.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render_probe.h"

namespace brevol::printing {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct Hostile {
  const char* name;
  std::string text;
};

std::vector<Hostile> hostile_texts() {
  return {
      {"empty", ""},
      {"only blanks", repeat(" ", 500)},
      {"100 KB of one word", std::string(100'000, 'a')},
      {"100 KB of Arabic words", repeat("\u0645\u0631\u062D\u0628\u0627 ", 10'000)},
      {"100 KB of line breaks", std::string(100'000, '\n')},
      {"lone surrogates", "\xED\xA0\x80 \xED\xBF\xBF x \xED\xB0\x80"},
      {"invalid UTF-8", "\xFF\xFE\xC3 \x80\x80 \xF4\x90\x80\x80 \xC0\xAF"},
      {"nul and controls", std::string("a\0b\x01\x07\x1B[0m\t\x7F", 12)},
      {"combining marks only", repeat("\u0301", 2'000)},
      {"100 KB of combining marks", repeat("\u0651", 50'000)},
      {"one letter under many marks", "e" + repeat("\u0301\u0323", 3'000)},
      {"mixed scripts", "Latin \u0639\u0631\u0628\u064A \u05E2\u05D1\u05E8\u05D9\u05EA \u4E2D\u6587 "
                        "\u0939\u093F\u0928\u094D\u0926\u0940 \u0E44\u0E17\u0E22 \u03B5\u03BB\u03BB "
                        "\U0001F600\U0001F44D\U0001F3FD \u0661\u0662\u0663 123"},
      {"unbalanced bidi controls", repeat("\u202B\u202E\u2067\u2068x", 400) + repeat("\u2069\u202C", 7)},
      {"closing controls alone", repeat("\u2069\u202C", 300) + "\u0627"},
      {"joiners and selectors", repeat("\u200D\u200C\uFE0F\u034F", 500) + "\u0644\u200D\u0627"},
      {"private use and unassigned", "\uE000\uF8FF\U000F0000\U0010FFFD\u0378"},
      {"mixed line breaks", "a\r\nb\rc\u2028d\u2029e\u0085f\x0B\x0C\x1C\x1D\x1Eg\n\r"},
      {"a long word in Arabic", repeat("\u0628", 3'000)},
      {"100 KB alternating directions", repeat("a\u0628", 33'000)},
      {"marks stacked across joiners", "\u0628" + repeat("\u0651\u034F", 25'000)},
      {"deeply nested isolates", repeat("\u2067a", 10'000) + "x" + repeat("\u2069", 10'000)},
  };
}

void expect_sane(const std::expected<PackedBitmap, error::PrintError>& result, PaperWidth paper,
                 const char* name) {
  if (result) {
    EXPECT_EQ(result->width_bytes, paper == PaperWidth::Mm80 ? 72 : 48) << name;
    EXPECT_EQ(result->data.size(), std::size_t{result->width_bytes} * result->height) << name;
    EXPECT_LE(result->height, max_image_rows) << name;
  } else {
    EXPECT_EQ(result.error().kind(), error::PrintError::Kind::Render) << name;
    EXPECT_TRUE(result.error().display().starts_with("Render error: Receipt too tall: ")) << name;
  }
}

TEST(RasteriseHostileText, AnswersEveryTextInEveryPlace) {
  for (const Hostile& hostile : hostile_texts()) {
    for (PaperWidth paper : {PaperWidth::Mm80, PaperWidth::Mm58}) {
      for (bool bold : {false, true}) {
        expect_sane(probe::render({Lines{{TextLine{hostile.text, 24, bold, LineAlign::Center}}}}, paper), paper,
                    hostile.name);
        expect_sane(probe::render({TwoCol{TextLine{hostile.text, 18, bold}, TextLine{hostile.text, 30, !bold}}}, paper),
                    paper, hostile.name);
      }
    }
  }
}

TEST(RasteriseHostileText, ShortHostileTextsStillPrint) {
  for (const Hostile& hostile : hostile_texts()) {
    if (hostile.text.size() > 200) continue;
    auto result = probe::render({Lines{{TextLine{hostile.text, 24, false, LineAlign::Right}}}});
    EXPECT_TRUE(result.has_value()) << hostile.name;
  }
}

// A document far taller than any image is refused as soon as it passes the
// limit: the height it reports is where layout stopped, within one line of
// the limit, not the height the whole text would take.
TEST(RasteriseHostileText, LayoutStopsOnceTheImageIsTooTall) {
  struct Case {
    const char* name;
    std::vector<Section> sections;
  };
  const std::vector<Case> cases = {
      {"100,000 short paragraphs", {Lines{{TextLine{repeat("x\n", 100'000), 24}}}}},
      {"one paragraph of 2 MB of words", {Lines{{TextLine{repeat("word ", 400'000), 24}}}}},
      {"one word of 2 MB", {Lines{{TextLine{std::string(2'000'000, 'a'), 24}}}}},
      {"2 MB of Arabic in a column", {TwoCol{TextLine{repeat("\u0645\u0631\u062D\u0628\u0627 ", 200'000), 24},
                                             TextLine{"9.50", 24}}}},
      {"10,000 lines", {Lines{std::vector<TextLine>(10'000, TextLine{"Total 9.50", 24})}}},
  };
  const float tallest_stop = 8192 + 1.4f * 24;
  for (const Case& c : cases) {
    auto result = probe::render(c.sections);
    ASSERT_FALSE(result.has_value()) << c.name;
    const std::string prefix = "Render error: Receipt too tall: ";
    const std::string text = result.error().display();
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    const int reported = std::stoi(text.substr(prefix.size()));
    EXPECT_GT(reported, 8192) << c.name;
    EXPECT_LE(reported, tallest_stop + 1) << c.name;
    EXPECT_TRUE(text.ends_with(" dots exceeds maximum 8192")) << text;
  }
}

TEST(RasteriseHostileText, TinyAndOddSizesAreDrawnOrRefusedCleanly) {
  for (float size : {1.0e-6f, 0.01f, 0.5f, 1.0f, 4000.0f}) {
    auto result = probe::render({Lines{{TextLine{"Total \u0627\u0644\u0645\u062C\u0645\u0648\u0639", size}}}});
    expect_sane(result, PaperWidth::Mm80, "odd size");
  }
}

}  // namespace
}  // namespace brevol::printing
