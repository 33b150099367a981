// rasterise: lays a document's sections out with the built-in fonts and draws
// them, anti-aliased, on a white canvas 576 dots wide (80 mm paper) or 384
// (58 mm), then thresholds the result into a PackedBitmap. The caller holds
// FontState's two locks (font system first) for the whole call; the work is
// CPU-bound, so callers run it on the blocking pool, not on I/O threads.
#pragma once

#include <expected>
#include <vector>

#include "error/print_error.h"
#include "printing/bitmap.h"
#include "printing/document.h"
#include "printing/font_system.h"
#include "printing/glyph_cache.h"
#include "printing/types.h"

namespace brevol::printing {

inline constexpr std::uint32_t max_image_rows = 8192;

// Fails with Render "Empty receipt" when the height works out to no rows
// (a size that is not a positive number) and "Receipt too tall: …" above
// max_image_rows. No sections give a blank image of 16 rows.
std::expected<PackedBitmap, error::PrintError> rasterise(std::vector<Section> sections, PaperWidth paper,
                                                         FontSystem& fonts, GlyphCache& glyphs);

}  // namespace brevol::printing
