// Laying out one TextLine in a box of a given width: paragraphs at line
// breaks, each ordered by the Unicode bidirectional algorithm (ICU, isolates
// included) with its base direction from its first strong character; runs of
// one level, script and face shaped by HarfBuzz; greedy wrapping at ICU line
// break opportunities, a word wider than the box broken between graphemes;
// each visual line 1.4 × size high and placed by its alignment.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <hb.h>
#include <unicode/brkiter.h>
#include <unicode/ubidi.h>

#include "printing/document.h"
#include "printing/font_system.h"

namespace brevol::printing {

struct PlacedGlyph {
  FaceId face = 0;
  std::uint32_t glyph = 0;
  float x = 0;  // the glyph's origin, dots right of the box's left edge
  float y = 0;  // its offset below the line's baseline
};

struct VisualLine {
  float top = 0;
  float baseline = 0;
  std::size_t first_glyph = 0;  // its glyphs in LaidOutText::glyphs
  std::size_t end_glyph = 0;
};

struct LaidOutText {
  std::int32_t size_26_6 = 0;
  // Number of visual lines × 1.4 × size; not a number when the size is not
  // a positive finite number.
  float height = 0;
  std::vector<VisualLine> lines;
  std::vector<PlacedGlyph> glyphs;
};

// `align` replaces the line's own alignment (the columns of a TwoCol set theirs).
// Layout stops at the first visual line that ends below `room` (the height
// left before the image is too tall): such a text's height is then only
// known to exceed `room`, and its later lines are never shaped.
LaidOutText lay_out_text(const TextLine& line, float width, LineAlign align, float room, FontSystem& fonts);

// ICU iterators and bidi objects and a HarfBuzz buffer, made once per font
// system because they are costly to make per text.
struct LayoutScratch {
  LayoutScratch();
  ~LayoutScratch();
  LayoutScratch(const LayoutScratch&) = delete;
  LayoutScratch& operator=(const LayoutScratch&) = delete;

  UBiDi* paragraph_bidi = nullptr;
  UBiDi* line_bidi = nullptr;
  std::unique_ptr<icu::BreakIterator> line_breaks;  // may be null when ICU lacks its data
  std::unique_ptr<icu::BreakIterator> graphemes;    // likewise
  hb_buffer_t* buffer = nullptr;
};

}  // namespace brevol::printing
