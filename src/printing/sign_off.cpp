/*
 * Renders the closing lines printed under a receipt as their own image at the template's paper
 * width, or returns no image when the sale hides them.
 */
#include "printing/sign_off.h"

#include <vector>

#include "printing/renderer.h"

namespace brevol::printing {

std::expected<std::optional<PackedBitmap>, error::PrintError> render_sign_off_bitmap(
    const ReceiptPayload& payload, const ReceiptTemplateConfig& receipt_template, FontSystem& fonts,
    GlyphCache& glyphs) {
  // A hidden sign-off counts as success with no image, not as an error.
  if (payload.hides("poweredBy")) return std::nullopt;
  std::vector<Section> sections{
      Lines{{
          {"\u2726 Powered by Brevol \u2726", 18, false, LineAlign::Center},
          {BREVOL_SIGN_OFF_ADDRESS, 18, false, LineAlign::Center},
      }},
      Feed{},
  };
  auto bitmap = rasterise(std::move(sections), receipt_template.paper_width, fonts, glyphs);
  // Render errors pass through unchanged.
  if (!bitmap) return std::unexpected(std::move(bitmap.error()));
  return std::optional<PackedBitmap>{std::move(*bitmap)};
}

}  // namespace brevol::printing
