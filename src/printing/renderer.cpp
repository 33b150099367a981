/*
 * Turns a list of sections into a one-bit image in two passes. The first pass lays every text out
 * with lay_out_text and adds each section's advance to a running y. That y starts at the top
 * margin and stops once it passes the last row a section may start on. Its total plus the bottom
 * margin fixes the image height. The second pass replays the same advances over a white gray-level
 * Canvas, blends glyph coverage through a precomputed table and dots in separator rules. The
 * canvas is then thresholded to black or white and packed into a PackedBitmap, so both passes must
 * advance y identically or the drawing drifts from the measured height.
 */
#include "printing/renderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "printing/overloaded.h"
#include "printing/text_layout.h"

namespace brevol::printing {
namespace {

constexpr float top_margin = 8.0f;
constexpr float bottom_margin = 8.0f;
constexpr float separator_advance = 18.0f;
constexpr float separator_offset = 8.0f;  // from the top of its advance to the rule
constexpr float separator_thickness = 2.0f;
constexpr float feed_advance = 8.0f;
constexpr std::uint32_t empty_document_rows = 16;

struct Geometry {
  std::int32_t width;
  std::int32_t left_column_width;
  std::int32_t right_column_width;
  std::int32_t right_column_x;
  std::int32_t separator_margin;

  // Columns are 60% and 40% of the paper, floored, and the right column is pinned to the right
  // edge. For 576 dots the left column is 345 wide and the right one 230 wide starting at x 346,
  // leaving one dot between them; the separator margin is 28 (0.05 × 576 = 28.8, truncated). For
  // 384 dots the figures are 230, 153 at x 231, and 19.
  explicit Geometry(PaperWidth paper)
      : width(paper == PaperWidth::Mm80 ? 576 : 384),
        left_column_width(static_cast<std::int32_t>(std::floor(0.6f * static_cast<float>(width)))),
        right_column_width(static_cast<std::int32_t>(std::floor(0.4f * static_cast<float>(width)))),
        right_column_x(width - right_column_width),
        separator_margin(static_cast<std::int32_t>(0.05f * static_cast<float>(width))) {}
};

// The measuring pass keeps each laid-out section so the drawing pass does not lay text out again;
// separators and feeds carry no data because their advances are constants.
struct RenderedLine {
  LaidOutText text;
};
struct RenderedTwoCol {
  LaidOutText left;
  LaidOutText right;
  // The row's advance, the larger of the two column heights, kept so drawing steps exactly as
  // measuring did.
  float height;
};
struct RenderedSeparator {};
struct RenderedFeed {};
using RenderedSection = std::variant<RenderedLine, RenderedTwoCol, RenderedSeparator, RenderedFeed>;

// Black ink on white paper: every dot stays an opaque gray (red = green =
// blue, alpha 255), so one byte a dot holds the whole colour.
struct Canvas {
  std::vector<std::uint8_t> gray;  // white at the start
  std::int32_t width;
  std::int32_t height;

  std::uint8_t& at(std::int32_t x, std::int32_t y) {
    // Row-major, one byte per dot, with no bounds check, so callers clip x to [0, width) and y to
    // [0, height) first.
    return gray[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
};

// A whole-dot position; far-off values are pulled in so that they stay off
// the canvas instead of overflowing.
std::int32_t whole_dots(float value) {
  constexpr float limit = 1.0e7f;
  // The negated comparisons send NaN to the negative limit, off the canvas; without these checks,
  // casting a huge or NaN float to int32 would be undefined behaviour.
  if (!(value > -limit)) return -static_cast<std::int32_t>(limit);
  if (!(value < limit)) return static_cast<std::int32_t>(limit);
  return static_cast<std::int32_t>(value);
}

// Each channel of a dot after ink of some coverage lands on it:
// old × (1 − α) + ink × α; full coverage replaces it, none leaves it.
std::uint8_t blend(std::uint8_t old, std::uint8_t coverage) {
  constexpr float ink = 0.0f;  // black
  // Full coverage short-circuits to pure ink, so solid parts of a glyph come out exactly 0
  // whatever float rounding would give.
  if (coverage == 255) return static_cast<std::uint8_t>(ink);
  const float alpha = static_cast<float>(coverage) / 255.0f;
  const float mixed = static_cast<float>(old) * (1.0f - alpha) + ink * alpha;
  // Over white, coverage 0 leaves 255 and coverage near half gives about 127; the clamp and the
  // truncating cast keep the result within a byte.
  return static_cast<std::uint8_t>(std::clamp(mixed, 0.0f, 255.0f));
}

// blend for every coverage and old level, worked out once.
using BlendTable = std::array<std::array<std::uint8_t, 256>, 256>;
const BlendTable& blend_table() {
  // Built once on first use (static local initialisation is thread-safe in C++) and indexed
  // [coverage][old], so the inner drawing loop does one lookup per dot instead of float math.
  static const BlendTable table = [] {
    BlendTable out{};
    for (int coverage = 0; coverage < 256; ++coverage)
      for (int old = 0; old < 256; ++old)
        out[coverage][old] = blend(static_cast<std::uint8_t>(old), static_cast<std::uint8_t>(coverage));
    return out;
  }();
  return table;
}

void draw_buffer_to_pixels(const LaidOutText& text, FontSystem& fonts, GlyphCache& glyphs, Canvas& canvas,
                           std::int32_t x_offset, std::int32_t y_offset) {
  const BlendTable& blended = blend_table();
  for (const VisualLine& line : text.lines) {
    // Baselines are truncated to whole rows, and each glyph then adds its own rounded y.
    const std::int32_t baseline = whole_dots(std::trunc(line.baseline));
    for (std::size_t g = line.first_glyph; g < line.end_glyph; ++g) {
      const PlacedGlyph& placed = text.glyphs[g];
      const float x_floor = std::floor(placed.x);
      // The fractional part of x picks one of glyph_x_phases pre-shifted glyph images, and the
      // integer part becomes the image's left edge. The clamp makes a fraction that scales up to a
      // full phase still use the last one.
      const auto phase = static_cast<std::uint8_t>(
          std::clamp(static_cast<int>((placed.x - x_floor) * glyph_x_phases), 0, glyph_x_phases - 1));
      const GlyphImage& image = glyphs.get(fonts, GlyphKey{placed.face, placed.glyph, text.size_26_6, phase});
      // Positions are 64-bit, so adding the image offsets and the section offset cannot overflow
      // before clipping.
      const std::int64_t left = std::int64_t{whole_dots(x_floor)} + image.left + x_offset;
      const std::int64_t top = std::int64_t{baseline} + whole_dots(std::round(placed.y)) - image.top + y_offset;
      // The part of the image that lands on the canvas.
      const std::int64_t first_row = std::max<std::int64_t>(0, -top);
      const std::int64_t end_row = std::min<std::int64_t>(image.height, canvas.height - top);
      const std::int64_t first_column = std::max<std::int64_t>(0, -left);
      const std::int64_t end_column = std::min<std::int64_t>(image.width, canvas.width - left);
      for (std::int64_t row = first_row; row < end_row; ++row) {
        const std::uint8_t* coverage = &image.coverage[static_cast<std::size_t>(row) * image.width];
        for (std::int64_t column = first_column; column < end_column; ++column) {
          std::uint8_t& dot = canvas.at(static_cast<std::int32_t>(left + column), static_cast<std::int32_t>(top + row));
          // Blending onto the current dot lets overlapping glyphs darken each other rather than
          // overwrite.
          dot = blended[coverage[column]][dot];
        }
      }
    }
  }
}

// Four dots black, four white, in phase with the absolute column.
void draw_separator(Canvas& canvas, float y, std::int32_t margin) {
  // With y at 16 the rule covers rows 16 and 17 (trunc 16 up to ceil 18). With y at 16.5 it covers
  // rows 16 to 18, since ceil(18.5) is 19.
  const std::int32_t first_row = whole_dots(std::trunc(y));
  const std::int32_t end_row = std::min(whole_dots(std::ceil(y + separator_thickness)), canvas.height);
  // When the margins meet or cross, nothing is drawn.
  if (margin >= canvas.width - margin) return;
  // (x & 4) tests bit 2, so columns 0–3 of every eight are black and 4–7 are white, counted from
  // the canvas edge rather than from the margin.
  for (std::int32_t row = std::max(first_row, 0); row < end_row; ++row)
    for (std::int32_t x = margin; x < canvas.width - margin; ++x)
      if ((x & 4) == 0) canvas.at(x, row) = 0;
}

// Not a number and negatives give 0; values past the range saturate.
std::uint32_t to_rows(float value) {
  if (!(value > 0.0f)) return 0;
  // 4294967295.0f rounds to 2^32 as a float, so anything at or above it saturates instead of
  // overflowing the cast.
  if (value >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Which gray levels print black: the gray of the opaque RGBA dot with that
// level, below 128. Text is thresholded, never dithered.
const std::array<std::uint8_t, 256>& black_levels() {
  static const std::array<std::uint8_t, 256> levels = [] {
    std::vector<std::uint8_t> rgba;
    for (int level = 0; level < 256; ++level)
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(level), static_cast<std::uint8_t>(level),
                               static_cast<std::uint8_t>(level), 255});
    // Running each level through rgba_to_grayscale keeps the cut-off in step with that conversion
    // instead of assuming gray equals level.
    const std::vector<std::uint8_t> gray = rgba_to_grayscale(rgba);
    std::array<std::uint8_t, 256> black{};
    for (std::size_t level = 0; level < black.size(); ++level) black[level] = gray[level] < 128 ? 1 : 0;
    return black;
  }();
  return levels;
}

PackedBitmap threshold_and_pack(Canvas& canvas) {
  const std::array<std::uint8_t, 256>& black = black_levels();
  // Overwrites the canvas in place with 1 for black and 0 for white, so no gray levels remain
  // afterwards.
  for (std::uint8_t& dot : canvas.gray) dot = black[dot];
  return pack_bits_msb(canvas.gray, static_cast<std::size_t>(canvas.width), static_cast<std::size_t>(canvas.height));
}

}  // namespace

std::expected<PackedBitmap, error::PrintError> rasterise(std::vector<Section> sections, PaperWidth paper,
                                                         FontSystem& fonts, GlyphCache& glyphs) {
  const Geometry geometry(paper);
  const auto full_width = static_cast<float>(geometry.width);
  // Past this the document cannot be printed, so laying out stops there: a
  // huge text costs only what could ever fit on one image.
  constexpr float lowest_top = static_cast<float>(max_image_rows) - bottom_margin;

  // The height stays at empty_document_rows only when there are no sections; otherwise it is
  // measured.
  std::uint32_t height = empty_document_rows;
  std::vector<RenderedSection> rendered;
  if (!sections.empty()) {
    float y = top_margin;
    // Written so that a height that is not a number also stops the layout.
    auto has_room = [&y] { return y <= lowest_top; };
    // The height still free before the limit, handed to lay_out_text for every text.
    auto room = [&y] { return lowest_top - y; };
    for (const Section& section : sections) {
      // Once y passes the limit the remaining sections are dropped. The height check below then
      // rejects the document, because a y beyond 8184 makes it more than 8192 rows.
      if (!has_room()) break;
      std::visit(Overloaded{
                     [&](const Lines& lines) {
                       for (const TextLine& line : lines.lines) {
                         // This return leaves only the lambda, ending this block of lines; the
                         // outer loop's check then stops the rest.
                         if (!has_room()) return;
                         LaidOutText text = lay_out_text(line, full_width, line.align, room(), fonts);
                         y += text.height;
                         rendered.emplace_back(RenderedLine{std::move(text)});
                       }
                     },
                     [&](const TwoCol& columns) {
                       LaidOutText left = lay_out_text(columns.left, static_cast<float>(geometry.left_column_width),
                                                       LineAlign::Left, room(), fonts);
                       LaidOutText right = lay_out_text(columns.right,
                                                        static_cast<float>(geometry.right_column_width),
                                                        LineAlign::End, room(), fonts);
                       // A height that is not a number (a bad size) must not be dropped here.
                       const float row = std::isnan(right.height) ? right.height : std::max(left.height, right.height);
                       y += row;
                       rendered.emplace_back(RenderedTwoCol{std::move(left), std::move(right), row});
                     },
                     [&](const Separator&) {
                       rendered.emplace_back(RenderedSeparator{});
                       y += separator_advance;
                     },
                     [&](const Feed&) {
                       rendered.emplace_back(RenderedFeed{});
                       y += feed_advance;
                     },
                 },
                 section);
    }
    // For example, a single Separator leaves y at 26 (8 + 18), giving ceil(34) = 34 rows, with its
    // rule on rows 16 and 17.
    height = to_rows(std::ceil(y + bottom_margin));
  }
  // A NaN height arrives here as 0 through to_rows.
  if (height == 0) return std::unexpected(error::PrintError(error::PrintError::Kind::Render, "Empty receipt"));
  if (height > max_image_rows)
    return std::unexpected(error::PrintError(
        error::PrintError::Kind::Render,
        fmt::format("Receipt too tall: {} dots exceeds maximum {}", height, max_image_rows)));

  // The canvas starts all white (255), and only drawing darkens dots.
  Canvas canvas{std::vector<std::uint8_t>(static_cast<std::size_t>(geometry.width) * height, 255),
                geometry.width, static_cast<std::int32_t>(height)};
  // Restarts from the top margin and adds the same advances as the measuring pass.
  float y = top_margin;
  for (const RenderedSection& section : rendered) {
    std::visit(Overloaded{
                   [&](const RenderedLine& line) {
                     // Text offsets are whole dots. The fraction is dropped for drawing but kept
                     // in y, so rounding does not accumulate from line to line.
                     draw_buffer_to_pixels(line.text, fonts, glyphs, canvas, 0, whole_dots(std::trunc(y)));
                     y += line.text.height;
                   },
                   [&](const RenderedTwoCol& columns) {
                     const std::int32_t top = whole_dots(std::trunc(y));
                     draw_buffer_to_pixels(columns.left, fonts, glyphs, canvas, 0, top);
                     // The right column's text, laid out end-aligned within its own width, is
                     // shifted to start at right_column_x.
                     draw_buffer_to_pixels(columns.right, fonts, glyphs, canvas, geometry.right_column_x, top);
                     y += columns.height;
                   },
                   [&](const RenderedSeparator&) {
                     // The rule lies separator_offset below the section's top, and the rest of the
                     // advance follows it, so the total equals separator_advance.
                     y += separator_offset;
                     draw_separator(canvas, y, geometry.separator_margin);
                     y += separator_advance - separator_offset;
                   },
                   [&](const RenderedFeed&) { y += feed_advance; },
               },
               section);
  }
  return threshold_and_pack(canvas);
}

}  // namespace brevol::printing
