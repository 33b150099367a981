// Glyph pixels are not fixed, so text is checked by structure: where the ink
// lies, in which order, and that rendering is repeatable.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render_probe.h"

namespace brevol::printing {
namespace {

using probe::ink_box;
using probe::ink_column_runs;
using probe::render_ok;

const std::string arabic = "\u0645\u0631\u062D\u0628\u0627 \u0628\u0643\u0645";  // "welcome" in Arabic
const std::string latin = "Total due";
constexpr int wide_width = 576;
constexpr int narrow_width = 384;
// Glyphs carry side bearings: ink starts or ends a few dots inside the box.
constexpr int bearing = 4;

TEST(RasteriseText, EachAlignmentPlacesTheInkForBothDirections) {
  struct Case {
    std::string text;
    LineAlign align;
    enum { AtLeft, AtRight, Centred } expect;
  };
  const std::vector<Case> cases = {
      {latin, LineAlign::Left, Case::AtLeft},     {latin, LineAlign::Right, Case::AtRight},
      {latin, LineAlign::Center, Case::Centred},  {latin, LineAlign::End, Case::AtRight},
      {arabic, LineAlign::Left, Case::AtLeft},    {arabic, LineAlign::Right, Case::AtRight},
      {arabic, LineAlign::Center, Case::Centred}, {arabic, LineAlign::End, Case::AtLeft},
  };
  for (PaperWidth paper : {PaperWidth::Mm80, PaperWidth::Mm58}) {
    const int width = paper == PaperWidth::Mm80 ? wide_width : narrow_width;
    for (const Case& c : cases) {
      const probe::Box box = ink_box(render_ok({Lines{{TextLine{c.text, 24, false, c.align}}}}, paper));
      ASSERT_FALSE(box.empty());
      const std::string what = c.text + " align " + std::to_string(static_cast<int>(c.align));
      switch (c.expect) {
        case Case::AtLeft:
          EXPECT_LE(box.left, bearing) << what;
          EXPECT_LT(box.right, width / 2) << what;
          break;
        case Case::AtRight:
          EXPECT_GE(box.right, width - 1 - bearing) << what;
          EXPECT_GT(box.left, width / 2) << what;
          break;
        case Case::Centred:
          EXPECT_NEAR(box.left, width - 1 - box.right, 2 * bearing) << what;
          break;
      }
    }
  }
}

TEST(RasteriseText, EveryParagraphOfATextTakesItsAlignment) {
  const PackedBitmap bitmap =
      render_ok({Lines{{TextLine{"Wide first paragraph\nshort", 24, false, LineAlign::Right}}}});
  ASSERT_EQ(bitmap.height, 84);
  const int middle = 8 + 34;  // between the two visual lines
  PackedBitmap first = bitmap;
  PackedBitmap second = bitmap;
  for (int y = 0; y < bitmap.height; ++y)
    for (int byte = 0; byte < bitmap.width_bytes; ++byte)
      (y < middle ? second : first).data[static_cast<std::size_t>(y) * bitmap.width_bytes + byte] = 0;
  const probe::Box top = ink_box(first);
  const probe::Box bottom = ink_box(second);
  EXPECT_GE(top.right, wide_width - 1 - bearing);
  EXPECT_GE(bottom.right, wide_width - 1 - bearing);
  EXPECT_GT(bottom.left, top.left + 100);
}

TEST(RasteriseText, TheFirstArabicLetterIsDrawnRightmost) {
  // A one-letter word (alef) first, then a long word: right to left, the
  // narrow alef must be the rightmost run of ink.
  const std::string text = "\u0627 \u0645\u0645\u0645\u0645\u0645\u0645\u0645\u0645";
  const auto runs = ink_column_runs(render_ok({Lines{{TextLine{text, 24, false, LineAlign::Left}}}}), 3);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_GT(runs[0].second - runs[0].first, 40);
  EXPECT_LT(runs[1].second - runs[1].first, 8);
}

TEST(RasteriseText, ArabicLettersJoinIntoOneRunOfInk) {
  // Shaped, the letters of a word connect; drawn as isolated forms they would not.
  const auto runs = ink_column_runs(render_ok({Lines{{TextLine{"\u0633\u0644\u0645", 32}}}}));
  EXPECT_EQ(runs.size(), 1u);
}

TEST(RasteriseText, IsolatesKeepAPhoneNumberLeftToRightInArabicText) {
  const std::string phone = "+966 12 345 6789";
  const std::string label = "\u0647\u0627\u062A\u0641: ";  // "phone: "
  auto render_line = [](const std::string& text) {
    return render_ok({Lines{{TextLine{text, 24, false, LineAlign::Left}}}});
  };
  const PackedBitmap alone = render_line(phone);
  const int phone_right = ink_box(alone).right;
  auto same_phone_columns = [&](const PackedBitmap& other) {
    for (int y = 0; y < alone.height; ++y)
      for (int x = 0; x <= phone_right; ++x)
        if (probe::ink(alone, x, y) != probe::ink(other, x, y)) return false;
    return true;
  };
  // Left-aligned, the number opens the right-to-left line at the left edge, as drawn alone.
  const PackedBitmap isolated = render_line(label + "\u2066" + phone + "\u2069");
  EXPECT_TRUE(same_phone_columns(isolated));
  EXPECT_GT(ink_box(isolated).right, phone_right + 20);  // the label stands to its right
  // Without the isolate its groups run right to left: "6789 345 12 966+".
  EXPECT_FALSE(same_phone_columns(render_line(label + phone)));

  const std::string sample = std::string(BREVOL_BINARY_DIR) + "/tests/printing/arabic_latin_line.pbm";
  probe::write_pbm(render_ok({Lines{{TextLine{label + "\u2066" + phone + "\u2069 " + latin, 24, false,
                                              LineAlign::Right}}}}),
                   sample);
}

TEST(RasteriseText, TwoColumnRowsPlaceEachColumn) {
  // Left column text wraps to two lines; both columns start at the same top.
  const PackedBitmap wrapped =
      render_ok({TwoCol{TextLine{"HHHH HHHH HHHH HHHH HHHH HHHH", 24}, TextLine{"HH", 24}}});
  ASSERT_EQ(wrapped.height, 84);
  const probe::Box left = ink_box(wrapped, 0, 345);
  const probe::Box right = ink_box(wrapped, 346);
  EXPECT_EQ(left.top, right.top);
  EXPECT_GT(left.bottom, right.bottom + 20);
  EXPECT_LT(left.right, 345);
  // The right text ends at the paper's edge when left to right, and starts
  // at the right column when right to left; the columns are never swapped.
  const PackedBitmap ltr = render_ok({TwoCol{TextLine{"Item", 24, false, LineAlign::Right}, TextLine{"9.50", 24}}});
  EXPECT_GE(ink_box(ltr, 346).right, wide_width - 1 - bearing);
  EXPECT_LE(ink_box(ltr, 0, 345).left, bearing);
  const PackedBitmap rtl = render_ok({TwoCol{TextLine{arabic, 24}, TextLine{arabic, 24, false, LineAlign::Right}}});
  EXPECT_LE(ink_box(rtl, 346).left, 346 + bearing);
  EXPECT_LE(ink_box(rtl, 0, 345).left, bearing);
  EXPECT_LT(ink_box(rtl, 346).right, wide_width - 40);
}

TEST(RasteriseText, AWordWiderThanTheLineBreaksBetweenGraphemes) {
  const PackedBitmap bitmap = render_ok({Lines{{TextLine{std::string(80, 'W'), 24}}}}, PaperWidth::Mm58);
  EXPECT_GT(bitmap.height, 8 + 3 * 33);
  const probe::Box box = ink_box(bitmap);
  EXPECT_LE(box.left, bearing);
  EXPECT_GE(box.right, narrow_width - 40);  // the first lines are filled
}

// A tab is a blank; other control characters have no glyph and leave no
// trace (no missing-glyph box, no space).
TEST(RasteriseText, ATabIsABlankAndOtherControlCharactersDrawNothing) {
  struct Case {
    std::string text;
    std::string drawn_as;
  };
  const std::vector<Case> cases = {
      {"Item\tQty", "Item Qty"},
      {"Item\x01\x1B\x7FQty", "ItemQty"},
      {"Item\u009B\u0080Qty", "ItemQty"},
      {std::string("Item\0Qty", 8), "ItemQty"},
      {"\x07\u0645\u0631\u062D\u0628\u0627\t1", "\u0645\u0631\u062D\u0628\u0627 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_ok({Lines{{TextLine{c.text, 24}}}}).data, render_ok({Lines{{TextLine{c.drawn_as, 24}}}}).data)
        << c.drawn_as;
  }
}

TEST(RasteriseText, BoldDrawsMoreInkThanRegular) {
  auto ink_count = [](bool bold) {
    const PackedBitmap bitmap = render_ok({Lines{{TextLine{latin + " " + arabic, 24, bold}}}});
    int count = 0;
    for (std::uint8_t byte : bitmap.data) count += std::popcount(byte);
    return count;
  };
  EXPECT_GT(ink_count(true), ink_count(false) * 6 / 5);
}

TEST(RasteriseText, CharactersTheBuiltInFamilyLacksComeFromASystemFont) {
  {
    auto locks = probe::shared_fonts().lock();
    ASSERT_TRUE(locks.has_value());
    if (locks->font_system->face_for(U'\u05E9', false) == FontSystem::builtin_regular)
      GTEST_SKIP() << "no installed font has Hebrew";
  }
  // Two different Hebrew letters: missing-glyph boxes would look alike.
  EXPECT_NE(render_ok({Lines{{TextLine{"\u05E9", 40}}}}).data, render_ok({Lines{{TextLine{"\u05E7", 40}}}}).data);
}

std::vector<Section> receipt() {
  return {
      Lines{{TextLine{"\u0645\u062A\u062C\u0631 \u0627\u0644\u0642\u0647\u0648\u0629", 32, true, LineAlign::Center},
             TextLine{"Coffee shop \u2014 Riyadh", 22, false, LineAlign::Center}}},
      Separator{},
      TwoCol{TextLine{"\u0642\u0647\u0648\u0629 \u0639\u0631\u0628\u064A\u0629 x2", 24}, TextLine{"15.00", 24}},
      TwoCol{TextLine{"Cappuccino large with extra foam", 24}, TextLine{"18.50 \u0631.\u0633", 24, true}},
      Feed{},
      Lines{{TextLine{"\u0634\u0643\u0631\u0627 \u0644\u0632\u064A\u0627\u0631\u062A\u0643\u0645", 24, false,
                      LineAlign::Right}}},
  };
}

TEST(RasteriseText, TheSameDocumentRendersToTheSameBytes) {
  const PackedBitmap first = render_ok(receipt());
  EXPECT_EQ(render_ok(receipt()), first);
  // A fresh font state, with its glyph cache cold, draws the same dots.
  FontState fresh;
  auto locks = fresh.lock();
  ASSERT_TRUE(locks.has_value());
  auto again = rasterise(receipt(), PaperWidth::Mm80, *locks->font_system, *locks->glyph_cache);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, first);
}

TEST(RasteriseText, AGlyphCacheFarBelowTheDocumentStillDrawsTheSameDots) {
  const PackedBitmap expected = render_ok(receipt());
  auto locks = probe::shared_fonts().lock();
  ASSERT_TRUE(locks.has_value());
  GlyphCache small(4096);
  for (int round = 0; round < 2; ++round) {
    auto bitmap = rasterise(receipt(), PaperWidth::Mm80, *locks->font_system, small);
    ASSERT_TRUE(bitmap.has_value());
    EXPECT_EQ(*bitmap, expected);
    EXPECT_LE(small.image_bytes(), 4096u);
  }
}

}  // namespace
}  // namespace brevol::printing
