// The small sign-off image printed under every receipt ("Powered by" and the
// maker's web address), unless the web application hides "poweredBy".
#pragma once

#include <expected>
#include <optional>

#include "error/print_error.h"
#include "printing/bitmap.h"
#include "printing/font_system.h"
#include "printing/glyph_cache.h"
#include "printing/receipt.h"

namespace brevol::printing {

// Drawn for the template's paper width with the font system and glyph cache
// the caller has locked (font system first). None when hidden; a rasterise
// error is passed on unchanged.
std::expected<std::optional<PackedBitmap>, error::PrintError> render_sign_off_bitmap(
    const ReceiptPayload& payload, const ReceiptTemplateConfig& receipt_template, FontSystem& fonts,
    GlyphCache& glyphs);

}  // namespace brevol::printing
