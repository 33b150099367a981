// Everything rasterise draws without glyphs is fixed to the dot.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "render_probe.h"

namespace brevol::printing {
namespace {

using probe::render;
using probe::render_ok;

// Blank heights add up in dots: 16 for an empty document, 8 more per Feed, nothing for an empty
// Lines, so 1022 feeds give 16 + 1022 × 8 = 8192, the tallest image accepted. Each case runs on
// both papers, where a row is 72 bytes (576 dots) at 80mm and 48 bytes (384 dots) at 58mm.
TEST(RasteriseGeometry, BlankDocumentsHaveFixedHeights) {
  struct Case {
    const char* name;
    std::vector<Section> sections;
    std::uint16_t height;
  };
  const std::vector<Case> cases = {
      {"no sections", {}, 16},
      {"one feed", {Feed{}}, 24},
      {"empty lines", {Lines{}}, 16},
      {"only empty lines", {Lines{}, Lines{}}, 16},
      {"empty lines and a feed", {Lines{}, Feed{}, Lines{}}, 24},
      {"1022 feeds reach the limit", std::vector<Section>(1022, Feed{}), 8192},
  };
  for (const Case& c : cases) {
    for (PaperWidth paper : {PaperWidth::Mm80, PaperWidth::Mm58}) {
      const PackedBitmap bitmap = render_ok(c.sections, paper);
      EXPECT_EQ(bitmap.width_bytes, paper == PaperWidth::Mm80 ? 72 : 48) << c.name;
      EXPECT_EQ(bitmap.height, c.height) << c.name;
      EXPECT_EQ(bitmap.data, std::vector<std::uint8_t>(std::size_t{bitmap.width_bytes} * c.height, 0)) << c.name;
    }
  }
}

// 1023 feeds come to 16 + 1023 × 8 = 8200 dots, one feed past the 8192 limit, which is the number
// quoted. The 1e30 line is checked only by prefix, since its dot count is not fixed here.
TEST(RasteriseGeometry, TooTallDocumentsAreRefused) {
  auto bitmap = render(std::vector<Section>(1023, Feed{}));
  ASSERT_FALSE(bitmap.has_value());
  EXPECT_EQ(bitmap.error().kind(), error::PrintError::Kind::Render);
  EXPECT_EQ(bitmap.error().display(), "Render error: Receipt too tall: 8200 dots exceeds maximum 8192");
  // One line taller than any image is refused the same way, without being shaped.
  auto huge = render({Lines{{TextLine{"x", 1.0e30f}}}});
  ASSERT_FALSE(huge.has_value());
  EXPECT_TRUE(huge.error().display().starts_with("Render error: Receipt too tall: ")) << huge.error().display();
}

// A bad size in a plain line or in the right column of a two-column row fails the whole render
// with Empty receipt, even after a valid line of size 24.
TEST(RasteriseGeometry, SizesThatAreNotPositiveNumbersGiveAnEmptyReceipt) {
  for (float size : {0.0f, -12.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    for (Section section : {Section{Lines{{TextLine{"Total", size}}}},
                            Section{TwoCol{TextLine{"Total", 24}, TextLine{"9.50", size}}}}) {
      auto bitmap = render({Lines{{TextLine{"fine", 24}}}, section});
      ASSERT_FALSE(bitmap.has_value()) << size;
      EXPECT_EQ(bitmap.error().display(), "Render error: Empty receipt") << size;
    }
  }
}

// Copies the width_bytes bytes of row y; y must lie below the bitmap's height.
std::vector<std::uint8_t> row_of(const PackedBitmap& bitmap, int y) {
  auto begin = bitmap.data.begin() + static_cast<std::ptrdiff_t>(y) * bitmap.width_bytes;
  return {begin, begin + bitmap.width_bytes};
}

TEST(RasteriseGeometry, SeparatorIsTwoDashedRowsInPhaseWithTheColumn) {
  // Dashes are 0xF0 bytes, four dots on and four off counted from column 0, so margins only clip
  // them. At 80mm the 28-dot margins clear bytes 0–3 and 69–71; at 58mm the 19-dot margin keeps
  // just dot 19 of byte 2, bit 7 − 19 % 8 = 4, which is 0x10.
  std::vector<std::uint8_t> wide_rule(72, 0xF0);
  std::fill(wide_rule.begin(), wide_rule.begin() + 4, 0x00);  // margin 28
  std::fill(wide_rule.begin() + 69, wide_rule.end(), 0x00);
  std::vector<std::uint8_t> narrow_rule(48, 0xF0);
  narrow_rule[0] = narrow_rule[1] = 0x00;
  narrow_rule[2] = 0x10;  // margin 19: dot 19 alone
  narrow_rule[46] = narrow_rule[47] = 0x00;
  for (const auto& [paper, rule] : {std::pair{PaperWidth::Mm80, wide_rule}, std::pair{PaperWidth::Mm58, narrow_rule}}) {
    const PackedBitmap bitmap = render_ok({Separator{}}, paper);
    ASSERT_EQ(bitmap.height, 34);
    for (int y = 0; y < bitmap.height; ++y) {
      const bool on_rule = y == 16 || y == 17;
      EXPECT_EQ(row_of(bitmap, y), on_rule ? rule : std::vector<std::uint8_t>(bitmap.width_bytes, 0))
          << (paper == PaperWidth::Mm80 ? "80mm" : "58mm") << " row " << y;
    }
  }
}

// Each visual line is 1.4 × size dots, summed with 16 dots of margins and rounded up once: sizes
// 24 and 20 stacked give 8 + 33.6 + 28 + 8 = 77.6, so 78. An empty text still takes a line, a
// trailing break adds one, and a two-column row takes its taller side.
TEST(RasteriseGeometry, TextHeightIsItsVisualLinesTimesOnePointFourSize) {
  struct Case {
    const char* name;
    Section section;
    std::uint16_t height;
  };
  const std::string long_latin = "A long line of Latin text that has to wrap onto a second visual line";
  const std::vector<Case> cases = {
      {"one line of size 24", Lines{{TextLine{"Total 12.50", 24}}}, 50},        // ceil(8 + 33.6 + 8)
      {"an empty text", Lines{{TextLine{"", 24}}}, 50},
      {"two stacked lines", Lines{{TextLine{"a", 24}, TextLine{"b", 20}}}, 78},  // 8 + 33.6 + 28 + 8
      {"a line break", Lines{{TextLine{"first\nsecond", 24}}}, 84},             // ceil(8 + 67.2 + 8)
      {"a trailing line break", Lines{{TextLine{"first\r\n", 24}}}, 84},
      {"a wrapping line", Lines{{TextLine{long_latin, 24}}}, 84},
      {"a two-column row whose left side wraps", TwoCol{TextLine{long_latin.substr(0, 40), 24}, TextLine{"9.50", 24}},
       84},
      {"a two-column row of different sizes", TwoCol{TextLine{"a", 20}, TextLine{"b", 30}}, 58},  // 8 + 42 + 8
  };
  for (const Case& c : cases) EXPECT_EQ(render_ok({c.section}).height, c.height) << c.name;
}

}  // namespace
}  // namespace brevol::printing
