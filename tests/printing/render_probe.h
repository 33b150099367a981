// Reading rendered bitmaps in tests: dots, ink boxes and the runs of inked
// columns, and one FontState shared by the whole test program (loading the
// system's fonts is slow).
#pragma once

#include <cstdint>
#include <expected>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "printing/fonts.h"
#include "printing/renderer.h"

namespace brevol::printing::probe {

inline FontState& shared_fonts() {
  static FontState state;
  return state;
}

inline std::expected<PackedBitmap, error::PrintError> render(std::vector<Section> sections,
                                                                PaperWidth paper = PaperWidth::Mm80) {
  auto locks = shared_fonts().lock();
  if (!locks) return std::unexpected(locks.error());
  return rasterise(std::move(sections), paper, *locks->font_system, *locks->glyph_cache);
}

inline PackedBitmap render_ok(std::vector<Section> sections, PaperWidth paper = PaperWidth::Mm80) {
  auto bitmap = render(std::move(sections), paper);
  EXPECT_TRUE(bitmap.has_value()) << bitmap.error().display();
  return bitmap ? *bitmap : PackedBitmap{};
}

inline bool ink(const PackedBitmap& bitmap, int x, int y) {
  return (bitmap.data[static_cast<std::size_t>(y) * bitmap.width_bytes + static_cast<std::size_t>(x / 8)] >>
          (7 - x % 8)) & 1;
}

struct Box {
  int left = -1;  // -1: no ink
  int top = -1;
  int right = -1;  // inclusive
  int bottom = -1;
  bool empty() const { return left < 0; }
};

// The ink inside columns [x0, x1) of the whole image.
inline Box ink_box(const PackedBitmap& bitmap, int x0 = 0, int x1 = -1) {
  if (x1 < 0) x1 = bitmap.width_bytes * 8;
  Box box;
  for (int y = 0; y < bitmap.height; ++y)
    for (int x = x0; x < x1; ++x) {
      if (!ink(bitmap, x, y)) continue;
      if (box.empty()) box = {x, y, x, y};
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
    }
  return box;
}

// Runs of columns holding ink, left to right, as [first, last] pairs; gaps
// narrower than `bridge` columns are bridged.
inline std::vector<std::pair<int, int>> ink_column_runs(const PackedBitmap& bitmap, int bridge = 1) {
  const int width = bitmap.width_bytes * 8;
  std::vector<bool> inked(static_cast<std::size_t>(width), false);
  for (int y = 0; y < bitmap.height; ++y)
    for (int x = 0; x < width; ++x)
      if (ink(bitmap, x, y)) inked[static_cast<std::size_t>(x)] = true;
  std::vector<std::pair<int, int>> runs;
  for (int x = 0; x < width; ++x) {
    if (!inked[static_cast<std::size_t>(x)]) continue;
    if (!runs.empty() && x - runs.back().second <= bridge) runs.back().second = x;
    else runs.emplace_back(x, x);
  }
  return runs;
}

// A portable bitmap for people to look at.
inline void write_pbm(const PackedBitmap& bitmap, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P4\n" << bitmap.width_bytes * 8 << ' ' << bitmap.height << '\n';
  out.write(reinterpret_cast<const char*>(bitmap.data.data()), static_cast<std::streamsize>(bitmap.data.size()));
}

}  // namespace brevol::printing::probe
