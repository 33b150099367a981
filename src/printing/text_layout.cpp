#include "printing/text_layout.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

namespace brevol::printing {

LayoutScratch::LayoutScratch() : paragraph_bidi(ubidi_open()), line_bidi(ubidi_open()), buffer(hb_buffer_create()) {
  UErrorCode status = U_ZERO_ERROR;
  line_breaks.reset(icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) line_breaks.reset();
  status = U_ZERO_ERROR;
  graphemes.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) graphemes.reset();
}

LayoutScratch::~LayoutScratch() {
  ubidi_close(line_bidi);
  ubidi_close(paragraph_bidi);
  hb_buffer_destroy(buffer);
}

namespace {

constexpr float line_height_factor = 1.4f;
// Runs are shaped a piece at a time as line breaking reaches them: a run is
// closed after a blank once it is this long, and anyway at the hard limit.
constexpr std::int32_t run_length_after_blank = 256;
constexpr std::int32_t longest_run = 4096;
// Longer stacks of marks are cut: no writing system needs them, and shaping
// time grows with the square of a stack's length (hostile text).
constexpr int max_marks_in_a_row = 30;

// The mandatory line breaks and the bidi paragraph separators.
bool is_paragraph_break(UChar c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// Marks, joiners, selectors and bidi controls are drawn with the face of the
// character they belong to.
bool takes_previous_face(UChar32 c) {
  return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0 || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

UScriptCode script_of(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  return U_SUCCESS(status) ? script : USCRIPT_COMMON;
}

// Shared by several scripts: joins the run around it.
bool is_weak(UScriptCode script) {
  return script == USCRIPT_COMMON || script == USCRIPT_INHERITED || script == USCRIPT_UNKNOWN;
}

hb_script_t to_hb(UScriptCode script) {
  if (is_weak(script)) return HB_SCRIPT_COMMON;
  const char* name = uscript_getShortName(script);
  return name != nullptr ? hb_script_from_string(name, -1) : HB_SCRIPT_COMMON;
}

bool is_white_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

// The text as it is drawn: a tab is a blank; other control characters have
// no glyph in any font (they would print as boxes), so they are dropped,
// except the line and paragraph breaks; overlong stacks of marks are cut.
icu::UnicodeString printable_text(const icu::UnicodeString& text) {
  icu::UnicodeString kept(text.length(), 0, 0);  // room for all of it, empty
  int in_a_row = 0;
  for (std::int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if (c == '\t') c = ' ';
    if (u_charType(c) == U_CONTROL_CHAR && !is_paragraph_break(static_cast<UChar>(c))) continue;
    in_a_row = takes_previous_face(c) ? in_a_row + 1 : 0;
    if (in_a_row <= max_marks_in_a_row) kept.append(c);
  }
  return kept;
}

// One run of text of one bidi level, script and face, shaped as a whole.
struct Item {
  std::int32_t start = 0;
  std::int32_t end = 0;
  UBiDiLevel level = 0;
  UScriptCode script = USCRIPT_COMMON;
  FaceId face = 0;
  std::size_t first_glyph = 0;
  std::size_t end_glyph = 0;

  bool rtl() const { return (level & 1) != 0; }
};

struct ShapedGlyph {
  std::uint32_t glyph = 0;
  std::int32_t cluster = 0;  // UTF-16 index in the paragraph
  float advance = 0;
  float x_offset = 0;
  float y_offset = 0;  // up
};

// Part of an item on one visual line, at the line's own bidi level.
struct Run {
  std::size_t item = 0;
  std::int32_t start = 0;
  std::int32_t end = 0;
};

class Layouter {
 public:
  Layouter(const TextLine& line, float width, LineAlign align, float room, FontSystem& fonts, LaidOutText& out)
      : fonts_(fonts),
        scratch_(fonts.layout_scratch()),
        out_(out),
        width_(width),
        align_(align),
        bold_(line.bold),
        primary_(line.bold ? FontSystem::builtin_bold : FontSystem::builtin_regular),
        line_height_(line_height_factor * line.size),
        room_(room) {}

  // Once the text is taller than the room it was given, the document cannot
  // be printed, so nothing more is laid out.
  bool full() const { return next_top_ > room_; }

  void paragraph(const UChar* text, std::int32_t length) {
    text_ = text;
    length_ = length;
    graphemes_set_ = false;
    if (length == 0) {
      place_line(0, 0);
      return;
    }
    find_levels();
    items_.clear();
    glyphs_.clear();
    advances_.assign(static_cast<std::size_t>(length_), 0.0f);
    itemized_to_ = 0;
    previous_face_ = primary_;
    break_lines();
  }

 private:
  void find_levels() {
    UErrorCode status = U_ZERO_ERROR;
    ubidi_setPara(scratch_.paragraph_bidi, text_, length_, UBIDI_DEFAULT_LTR, nullptr, &status);
    if (U_SUCCESS(status)) levels_ = ubidi_getLevels(scratch_.paragraph_bidi, &status);
    if (U_FAILURE(status) || levels_ == nullptr) {
      fallback_levels_.assign(static_cast<std::size_t>(length_), 0);
      levels_ = fallback_levels_.data();
      paragraph_rtl_ = false;
      needs_line_levels_ = false;
      return;
    }
    const UBiDiLevel paragraph_level = ubidi_getParaLevel(scratch_.paragraph_bidi);
    paragraph_rtl_ = (paragraph_level & 1) != 0;
    needs_line_levels_ = paragraph_level != 0 || ubidi_getDirection(scratch_.paragraph_bidi) != UBIDI_LTR;
  }

  // Items are made and shaped only as far as line breaking has reached, so
  // the cost of a paragraph is bounded by what fits in the room.
  void shape_up_to(std::int32_t position) {
    while (itemized_to_ < std::min(position, length_)) {
      items_.push_back(next_item());
      shape(items_.back());
    }
  }

  // The longest run from itemized_to_ of one bidi level, face and script
  // (weak characters join their neighbours).
  Item next_item() {
    Item item;
    for (std::int32_t i = itemized_to_; i < length_;) {
      const std::int32_t start = i;
      UChar32 c = 0;
      U16_NEXT(text_, i, length_, c);
      const bool mark = takes_previous_face(c);
      const FaceId face = mark ? previous_face_ : fonts_.face_for(static_cast<char32_t>(c), bold_);
      const UScriptCode script = script_of(c);
      const UBiDiLevel level = levels_[start];
      if (start > itemized_to_) {
        const std::int32_t length = start - item.start;
        const bool long_enough = !mark && (length >= longest_run ||
                                           (length >= run_length_after_blank && is_white_space(text_[start - 1])));
        if (long_enough || item.level != level || item.face != face ||
            !(is_weak(script) || is_weak(item.script) || script == item.script))
          break;
        if (is_weak(item.script) && !is_weak(script)) item.script = script;
        item.end = i;
      } else {
        item = Item{start, i, level, script, face};
      }
      previous_face_ = face;
    }
    itemized_to_ = item.end;
    return item;
  }

  void shape(Item& item) {
    hb_buffer_t* buffer = scratch_.buffer;
    hb_buffer_clear_contents(buffer);
    hb_buffer_add_utf16(buffer, reinterpret_cast<const std::uint16_t*>(text_), length_,
                        static_cast<unsigned>(item.start), item.end - item.start);
    hb_buffer_set_direction(buffer, item.rtl() ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_set_script(buffer, to_hb(item.script));
    unsigned flags = HB_BUFFER_FLAG_DEFAULT;
    if (item.start == 0) flags |= HB_BUFFER_FLAG_BOT;
    if (item.end == length_) flags |= HB_BUFFER_FLAG_EOT;
    hb_buffer_set_flags(buffer, static_cast<hb_buffer_flags_t>(flags));
    hb_shape(fonts_.shaping_font(item.face, out_.size_26_6), buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    item.first_glyph = glyphs_.size();
    for (unsigned k = 0; k < count; ++k) {
      const ShapedGlyph glyph{infos[k].codepoint, static_cast<std::int32_t>(infos[k].cluster),
                              static_cast<float>(positions[k].x_advance) / 64.0f,
                              static_cast<float>(positions[k].x_offset) / 64.0f,
                              static_cast<float>(positions[k].y_offset) / 64.0f};
      glyphs_.push_back(glyph);
      advances_[static_cast<std::size_t>(glyph.cluster)] += glyph.advance;
    }
    item.end_glyph = glyphs_.size();
  }

  // The advance of [from, to), exact up to `limit`; past it, some value above
  // it (a wider span cannot fit anyway, and is not shaped to the end).
  float width_of(std::int32_t from, std::int32_t to, float limit) {
    float sum = 0;
    for (std::int32_t i = from; i < to && !(sum > limit); ++i) {
      shape_up_to(i + 1);
      sum += advances_[static_cast<std::size_t>(i)];
    }
    return sum;
  }

  std::int32_t trim_white_space(std::int32_t from, std::int32_t to) const {
    while (to > from) {
      std::int32_t before = to;
      UChar32 c = 0;
      U16_PREV(text_, from, before, c);
      if (!is_white_space(c)) break;
      to = before;
    }
    return to;
  }

  std::int32_t next_grapheme(std::int32_t from) {
    if (scratch_.graphemes == nullptr) {
      U16_FWD_1(text_, from, length_);
      return from;
    }
    if (!graphemes_set_) {
      UErrorCode status = U_ZERO_ERROR;
      UText text = UTEXT_INITIALIZER;
      utext_openUChars(&text, text_, length_, &status);
      scratch_.graphemes->setText(&text, status);
      utext_close(&text);
      graphemes_set_ = true;
    }
    const std::int32_t next = scratch_.graphemes->following(from);
    return next == icu::BreakIterator::DONE ? length_ : next;
  }

  // Greedy: each line takes as many whole segments (a word and the blanks
  // after it) as fit; trailing blanks hang past the edge. A segment wider
  // than a whole line is cut between graphemes, at least one per line.
  void break_lines() {
    std::int32_t line_start = 0;
    float line_width = 0;
    auto segment = [&](std::int32_t from, std::int32_t to) {
      const std::int32_t ink_end = trim_white_space(from, to);
      const float ink = width_of(from, ink_end, width_);
      const float blanks = width_of(ink_end, to, width_);
      if (from > line_start && line_width + ink > width_) {
        place_line(line_start, from);
        line_start = from;
        line_width = 0;
      }
      if (from == line_start && ink > width_) {
        for (std::int32_t g = from; g < ink_end && !full();) {
          const std::int32_t next = std::min(next_grapheme(g), ink_end);
          const float grapheme = width_of(g, next, width_);
          if (g > line_start && line_width + grapheme > width_) {
            place_line(line_start, g);
            line_start = g;
            line_width = 0;
          }
          line_width += grapheme;
          g = next;
        }
        line_width += blanks;
      } else {
        line_width += ink + blanks;
      }
    };
    icu::BreakIterator* breaks = scratch_.line_breaks.get();
    if (breaks == nullptr) {
      segment(0, length_);
    } else {
      UErrorCode status = U_ZERO_ERROR;
      UText text = UTEXT_INITIALIZER;
      utext_openUChars(&text, text_, length_, &status);
      breaks->setText(&text, status);
      utext_close(&text);
      std::int32_t from = 0;
      for (std::int32_t to = breaks->next(); to != icu::BreakIterator::DONE && !full(); to = breaks->next()) {
        segment(from, to);
        from = to;
      }
      if (from < length_ && !full()) segment(from, length_);
    }
    if (!full()) place_line(line_start, length_);
  }

  // The line's bidi levels after rule L1, relative to `start`.
  const UBiDiLevel* line_levels(std::int32_t start, std::int32_t end) {
    if (!needs_line_levels_) return levels_ + start;
    UErrorCode status = U_ZERO_ERROR;
    ubidi_setLine(scratch_.paragraph_bidi, start, end, scratch_.line_bidi, &status);
    const UBiDiLevel* levels = U_SUCCESS(status) ? ubidi_getLevels(scratch_.line_bidi, &status) : nullptr;
    return U_SUCCESS(status) && levels != nullptr ? levels : levels_ + start;
  }

  void collect_runs(std::int32_t start, std::int32_t end) {
    runs_.clear();
    run_levels_.clear();
    const UBiDiLevel* levels = line_levels(start, end);
    auto first =
        std::partition_point(items_.begin(), items_.end(), [&](const Item& item) { return item.end <= start; });
    for (auto item = first; item != items_.end() && item->start < end; ++item) {
      const std::int32_t from = std::max(item->start, start);
      const std::int32_t to = std::min(item->end, end);
      for (std::int32_t i = from; i < to;) {
        const UBiDiLevel level = levels[i - start];
        std::int32_t j = i + 1;
        while (j < to && levels[j - start] == level) ++j;
        runs_.push_back(Run{static_cast<std::size_t>(item - items_.begin()), i, j});
        run_levels_.push_back(level);
        i = j;
      }
    }
  }

  void place_run(const Run& run, UBiDiLevel level, float& pen) {
    const Item& item = items_[run.item];
    auto begin = glyphs_.begin() + static_cast<std::ptrdiff_t>(item.first_glyph);
    auto end = glyphs_.begin() + static_cast<std::ptrdiff_t>(item.end_glyph);
    // Clusters rise through a left-to-right item and fall through a right-to-left one.
    if (item.rtl()) {
      end = std::partition_point(begin, end, [&](const ShapedGlyph& g) { return g.cluster >= run.start; });
      begin = std::partition_point(begin, end, [&](const ShapedGlyph& g) { return g.cluster >= run.end; });
    } else {
      end = std::partition_point(begin, end, [&](const ShapedGlyph& g) { return g.cluster < run.end; });
      begin = std::partition_point(begin, end, [&](const ShapedGlyph& g) { return g.cluster < run.start; });
    }
    auto place = [&](const ShapedGlyph& g) {
      out_.glyphs.push_back(PlacedGlyph{item.face, g.glyph, pen + g.x_offset, -g.y_offset});
      pen += g.advance;
    };
    // Rule L1 may give blanks a level against their item's direction.
    if (((level & 1) != 0) == item.rtl())
      std::for_each(begin, end, place);
    else
      std::for_each(std::make_reverse_iterator(end), std::make_reverse_iterator(begin), place);
  }

  void place_line(std::int32_t start, std::int32_t end) {
    end = trim_white_space(start, end);
    VisualLine line;
    line.top = next_top_;
    line.first_glyph = out_.glyphs.size();
    float ascent = 0;
    float descent = 0;
    auto measure = [&](FaceId face) {
      const VerticalExtents extents = fonts_.extents(face, out_.size_26_6);
      ascent = std::max(ascent, extents.ascent);
      descent = std::max(descent, extents.descent);
    };
    float pen = 0;
    if (start < end) {
      collect_runs(start, end);
      visual_order_.resize(runs_.size());
      ubidi_reorderVisual(run_levels_.data(), static_cast<std::int32_t>(runs_.size()), visual_order_.data());
      for (std::int32_t index : visual_order_) {
        const Run& run = runs_[static_cast<std::size_t>(index)];
        place_run(run, run_levels_[static_cast<std::size_t>(index)], pen);
        measure(items_[run.item].face);
      }
    } else {
      measure(primary_);
    }
    line.end_glyph = out_.glyphs.size();
    const float x = line_x(pen);
    for (std::size_t g = line.first_glyph; g < line.end_glyph; ++g) out_.glyphs[g].x += x;
    line.baseline = line.top + (line_height_ - (ascent + descent)) / 2.0f + ascent;
    out_.lines.push_back(line);
    out_.height = line.top + line_height_;
    next_top_ = line.top + line_height_;
  }

  float line_x(float line_width) const {
    const float free = width_ - line_width;
    switch (align_) {
      case LineAlign::Left: return 0;
      case LineAlign::Right: return free;
      case LineAlign::Center: return free / 2.0f;
      case LineAlign::End: return paragraph_rtl_ ? 0 : free;
    }
    return 0;
  }

  FontSystem& fonts_;
  LayoutScratch& scratch_;
  LaidOutText& out_;
  const float width_;
  const LineAlign align_;
  const bool bold_;
  const FaceId primary_;
  const float line_height_;
  const float room_;
  float next_top_ = 0;

  // The paragraph being laid out.
  const UChar* text_ = nullptr;
  std::int32_t length_ = 0;
  const UBiDiLevel* levels_ = nullptr;
  std::vector<UBiDiLevel> fallback_levels_;
  bool paragraph_rtl_ = false;
  bool needs_line_levels_ = false;
  bool graphemes_set_ = false;
  std::int32_t itemized_to_ = 0;
  FaceId previous_face_ = 0;
  std::vector<Item> items_;
  std::vector<ShapedGlyph> glyphs_;
  std::vector<float> advances_;  // per UTF-16 index: the advance of the cluster starting there
  std::vector<Run> runs_;
  std::vector<UBiDiLevel> run_levels_;
  std::vector<std::int32_t> visual_order_;
};

}  // namespace

LaidOutText lay_out_text(const TextLine& line, float width, LineAlign align, float room, FontSystem& fonts) {
  LaidOutText out;
  const float line_height = line_height_factor * line.size;
  if (!(line.size > 0) || !std::isfinite(line_height)) {
    out.height = std::numeric_limits<float>::quiet_NaN();
    return out;
  }
  if (line_height > room) {
    out.height = line_height;  // one line is already too tall: nothing is shaped
    return out;
  }
  const icu::UnicodeString text = printable_text(icu::UnicodeString::fromUTF8(
      icu::StringPiece(line.text.data(), static_cast<std::int32_t>(std::min<std::size_t>(
                                             line.text.size(), std::numeric_limits<std::int32_t>::max())))));
  const UChar* units = text.getBuffer();
  const std::int32_t length = text.length();

  out.size_26_6 = static_cast<std::int32_t>(std::lround(line.size * 64.0f));
  Layouter layouter(line, width, align, room, fonts, out);
  std::int32_t start = 0;
  for (std::int32_t i = 0; i < length && !layouter.full(); ++i) {
    if (!is_paragraph_break(units[i])) continue;
    layouter.paragraph(units + start, i - start);
    if (units[i] == 0x0D && i + 1 < length && units[i + 1] == 0x0A) ++i;
    start = i + 1;
  }
  if (!layouter.full()) layouter.paragraph(units + start, length - start);
  return out;
}

}  // namespace brevol::printing
