// The font database text is shaped and drawn with: the two built-in faces
// (loaded from memory) first, then the system's installed fonts, which
// fontconfig orders for the system's locale and which serve only characters
// the built-in family lacks (read the first time such a character comes). It shapes with HarfBuzz fonts, draws glyph
// coverage images with FreeType and keeps the reusable layout objects.
// Not thread-safe: FontState keeps it behind a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct hb_font_t;

namespace brevol::printing {

struct LayoutScratch;

// A face of the font system: the built-in regular and bold faces, then each
// system font in the order fallback first needed it.
using FaceId = std::uint16_t;

// Glyph images are drawn at a quarter-dot horizontal phase so that glyphs
// keep their shaped spacing although each image lands on a whole dot.
inline constexpr int glyph_x_phases = 4;

struct GlyphKey {
  FaceId face = 0;
  std::uint32_t glyph = 0;
  std::int32_t size_26_6 = 0;  // em size in 1/64 dots
  std::uint8_t x_phase = 0;    // 0 .. glyph_x_phases - 1

  bool operator==(const GlyphKey&) const = default;
};

// 8-bit coverage, `height` rows of `width`; its top-left pixel lies `left`
// dots right of the glyph's origin and `top` dots above the baseline.
struct GlyphImage {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> coverage;
};

struct VerticalExtents {
  float ascent = 0;   // dots above the baseline
  float descent = 0;  // dots below it
};

class FontSystem {
 public:
  static constexpr FaceId builtin_regular = 0;
  static constexpr FaceId builtin_bold = 1;

  FontSystem();
  ~FontSystem();
  FontSystem(const FontSystem&) = delete;
  FontSystem& operator=(const FontSystem&) = delete;

  // Reads the system's fonts now rather than at the first character that
  // needs one; once only.
  void load_system_fonts();

  // The system's locale as a language tag, "en-US" when it names none.
  const std::string& locale() const;

  // The face that draws `c` at the weight: the built-in face when it has the
  // character, else the first system font that has it, else the built-in
  // face (which then draws its missing-glyph box).
  FaceId face_for(char32_t c, bool bold);

  hb_font_t* shaping_font(FaceId face, std::int32_t size_26_6);
  VerticalExtents extents(FaceId face, std::int32_t size_26_6);
  // An empty image when the face cannot draw the glyph.
  GlyphImage render_glyph(const GlyphKey& key);

  LayoutScratch& layout_scratch();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevol::printing
