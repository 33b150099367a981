/*
 * Maps code points to faces and renders glyph images, keeping one FreeType library and every
 * opened face in a vector whose index is the FaceId. The two built-in faces are loaded at
 * construction. face_for prefers them and otherwise searches fontconfig's sorted system fonts,
 * which are loaded on the first miss, then caches the choice. shaping_font, extents and
 * render_glyph set a face's size only when it differs from the last one used. Faces are only ever
 * appended, so a FaceId stays valid for the object's life.
 */
#include "printing/font_system.h"

#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include "printing/builtin_fonts.h"
#include "printing/text_layout.h"

namespace brevol::printing {
namespace {

struct Face {
  FT_Face ft = nullptr;
  hb_font_t* hb = nullptr;
  std::int32_t hb_scale = 0;  // the em size hb is scaled to, 1/64 dots
  std::int32_t ft_size = 0;   // the char size ft is set to, 1/64 dots
};

// "ar_SA.UTF-8@euro" → "ar-SA"; "C" and "POSIX" name no locale.
std::string system_locale() {
  // The first non-empty variable of LC_ALL, LC_CTYPE and LANG wins. For "ar_SA.UTF-8@euro" the cut
  // at ".@" leaves "ar_SA", which becomes "ar-SA". When none is set, value holds LANG's result
  // (null or empty), giving "en-US".
  const char* value = nullptr;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    value = std::getenv(name);
    if (value != nullptr && *value != '\0') break;
  }
  std::string tag = value != nullptr ? value : "";
  tag = tag.substr(0, tag.find_first_of(".@"));
  if (tag.empty() || tag == "C" || tag == "POSIX") return "en-US";
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

// The font holds its own reference to the face, so the local face reference is released here;
// callers release their blob the same way.
hb_font_t* make_hb_font(hb_blob_t* blob, unsigned index) {
  hb_face_t* face = hb_face_create(blob, index);
  hb_font_t* font = hb_font_create(face);
  hb_face_destroy(face);
  return font;
}

}  // namespace

struct FontSystem::Impl {
  FT_Library library = nullptr;
  std::vector<Face> faces;
  std::string locale;

  // Loaded the first time a character needs a system font: fontconfig's
  // full load and its sorts take many milliseconds that the till's start
  // and the receipts the built-in faces cover need not wait for.
  bool system_fonts_loaded = false;
  FcConfig* config = nullptr;
  // The system's fonts in fontconfig's order of preference, per weight.
  FcFontSet* fallback_order[2] = {nullptr, nullptr};
  // Example: U+00E9 bold gives 233 × 2 + 1 = 467, so each weight of a code point has its own
  // entry.
  std::unordered_map<std::uint32_t, FaceId> fallback_choice;  // key: code point × 2 + bold
  std::map<std::pair<std::string, int>, FaceId> opened;       // system fonts by file and index

  std::unique_ptr<LayoutScratch> scratch;

  // Regular is pushed before bold, so their ids follow that order in faces.
  Impl() : locale(system_locale()), scratch(std::make_unique<LayoutScratch>()) {
    FT_Init_FreeType(&library);
    add_builtin(builtin_fonts::regular());
    add_builtin(builtin_fonts::bold());
  }

  ~Impl() {
    for (Face& face : faces) {
      hb_font_destroy(face.hb);
      FT_Done_Face(face.ft);
    }
    for (FcFontSet* set : fallback_order)
      if (set != nullptr) FcFontSetDestroy(set);
    if (config != nullptr) FcConfigDestroy(config);
    FT_Done_FreeType(library);
  }

  // Neither FreeType's memory face nor HarfBuzz's read-only blob copies the bytes, so they must
  // outlive the face; the built-in spans are static program data.
  void add_builtin(std::span<const std::uint8_t> bytes) {
    Face face;
    FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face.ft);
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr,
                                     nullptr);
    face.hb = make_hb_font(blob, 0);
    hb_blob_destroy(blob);
    faces.push_back(face);
  }

  // The flag is set first, so a failed config load is not retried on later misses.
  void load_system_fonts() {
    system_fonts_loaded = true;
    config = FcInitLoadConfigAndFonts();
    if (config == nullptr) return;
    // fontconfig gets a lowercased tag, for example "ar-sa" from "ar-SA".
    std::string lang = locale;
    for (char& c : lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int bold = 0; bold < 2; ++bold) {
      FcPattern* pattern = FcPatternCreate();
      FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
      FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(lang.c_str()));
      FcPatternAddInteger(pattern, FC_WEIGHT, bold != 0 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
      FcConfigSubstitute(config, pattern, FcMatchPattern);
      FcDefaultSubstitute(pattern);
      FcResult result = FcResultNoMatch;
      // Slot 0 holds the regular order and slot 1 the bold order. With trim off, the sort keeps
      // every font, even those adding no new coverage.
      fallback_order[bold] = FcFontSort(config, pattern, FcFalse, nullptr, &result);
      FcPatternDestroy(pattern);
    }
  }

  // A face covers c only when HarfBuzz maps it to a nominal glyph; a face with no HarfBuzz font
  // covers nothing.
  bool covers(FaceId id, char32_t c) const {
    hb_codepoint_t glyph = 0;
    return faces[id].hb != nullptr && hb_font_get_nominal_glyph(faces[id].hb, c, &glyph) != 0;
  }

  // Opened faces are cached by (file, index), so fallbacks for many code points share one face.
  // Failures are not cached.
  std::optional<FaceId> open_system_font(const char* file, int index) {
    auto key = std::make_pair(std::string(file), index);
    if (auto found = opened.find(key); found != opened.end()) return found->second;
    Face face;
    hb_blob_t* blob = hb_blob_create_from_file_or_fail(file);
    // On either failure nothing is added to faces, and the blob is released.
    if (blob == nullptr) return std::nullopt;
    if (FT_New_Face(library, file, index, &face.ft) != 0) {
      hb_blob_destroy(blob);
      return std::nullopt;
    }
    face.hb = make_hb_font(blob, static_cast<unsigned>(index));
    hb_blob_destroy(blob);
    const auto id = static_cast<FaceId>(faces.size());
    faces.push_back(face);
    opened.emplace(std::move(key), id);
    return id;
  }

  // Walks the fonts in preference order. The first scalable font with a file whose charset lists
  // c, which also opens and whose own cmap maps c, wins. If none does, the built-in face of that
  // weight is returned.
  FaceId find_fallback(char32_t c, bool bold) {
    const FaceId builtin = bold ? builtin_bold : builtin_regular;
    if (!system_fonts_loaded) load_system_fonts();
    FcFontSet* order = fallback_order[bold ? 1 : 0];
    // Without a fontconfig config, or with no sorted set, every miss falls back to the built-in
    // face.
    if (order == nullptr) return builtin;
    for (int i = 0; i < order->nfont; ++i) {
      FcPattern* font = order->fonts[i];
      FcCharSet* charset = nullptr;
      if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch || !FcCharSetHasChar(charset, c))
        continue;
      FcBool scalable = FcTrue;
      FcPatternGetBool(font, FC_SCALABLE, 0, &scalable);
      FcChar8* file = nullptr;
      int index = 0;
      if (!scalable || FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
      FcPatternGetInteger(font, FC_INDEX, 0, &index);
      auto id = open_system_font(reinterpret_cast<const char*>(file), index);
      // The fontconfig charset can disagree with the face's cmap, so coverage is checked again on
      // the opened face.
      if (id && covers(*id, c)) return *id;
    }
    // This built-in result is cached like any other, so the search is not repeated for c until the
    // cache is cleared.
    return builtin;
  }
};

FontSystem::FontSystem() : impl_(std::make_unique<Impl>()) {}
FontSystem::~FontSystem() = default;

namespace {
constexpr std::size_t max_fallback_choices = 16'384;
}  // namespace

// Lets a caller pay the fontconfig load up front; later calls do nothing.
void FontSystem::load_system_fonts() {
  if (!impl_->system_fonts_loaded) impl_->load_system_fonts();
}

const std::string& FontSystem::locale() const { return impl_->locale; }

// The built-in face is tried first on every call, so the cache holds only code points the built-in
// face lacks.
FaceId FontSystem::face_for(char32_t c, bool bold) {
  const FaceId builtin = bold ? builtin_bold : builtin_regular;
  if (impl_->covers(builtin, c)) return builtin;
  const std::uint32_t key = static_cast<std::uint32_t>(c) * 2 + (bold ? 1 : 0);
  if (auto found = impl_->fallback_choice.find(key); found != impl_->fallback_choice.end()) return found->second;
  // Bounded like the glyph cache: text full of distinct code points that
  // the built-in faces lack must not grow it for the life of the process.
  if (impl_->fallback_choice.size() >= max_fallback_choices) impl_->fallback_choice.clear();
  const FaceId chosen = impl_->find_fallback(c, bold);
  impl_->fallback_choice.emplace(key, chosen);
  return chosen;
}

// Sizes are 26.6 fixed point, 1/64 dot each; 24 dots is 1536. Each face has one HarfBuzz font, so
// a returned pointer keeps its scale only until the same face is asked for at another size.
hb_font_t* FontSystem::shaping_font(FaceId id, std::int32_t size_26_6) {
  Face& face = impl_->faces[id];
  if (face.hb_scale != size_26_6) {
    hb_font_set_scale(face.hb, size_26_6, size_26_6);
    face.hb_scale = size_26_6;
  }
  return face.hb;
}

VerticalExtents FontSystem::extents(FaceId id, std::int32_t size_26_6) {
  hb_font_extents_t extents{};
  hb_font_get_h_extents(shaping_font(id, size_26_6), &extents);
  // HarfBuzz gives the descender as a negative value, so it is negated into a positive distance
  // below the baseline. Both values are divided by 64 into dots; 1200 becomes 18.75.
  return {static_cast<float>(extents.ascender) / 64.0f, static_cast<float>(-extents.descender) / 64.0f};
}

// Any failure returns an empty GlyphImage. At 72 dpi a char size in 26.6 points equals the same
// size in dots.
GlyphImage FontSystem::render_glyph(const GlyphKey& key) {
  GlyphImage image;
  Face& face = impl_->faces[key.face];
  if (face.ft == nullptr) return image;
  if (face.ft_size != key.size_26_6) {
    // ft_size is updated only after a successful set, so a failed size is tried again on the next
    // call.
    if (FT_Set_Char_Size(face.ft, 0, key.size_26_6, 72, 72) != 0) return image;
    face.ft_size = key.size_26_6;
  }
  // The shift is in 1/64 dot: key.x_phase × 64 / glyph_x_phases. With four phases, phase 1 moves
  // the outline by 16, a quarter dot. The transform stays on the face, so every call sets it
  // again.
  FT_Vector shift{key.x_phase * 64 / glyph_x_phases, 0};
  FT_Set_Transform(face.ft, nullptr, &shift);
  // Light hinting snaps horizontal stems to whole rows, so thin strokes
  // survive the black/white threshold, and leaves advances as shaped.
  if (FT_Load_Glyph(face.ft, key.glyph, FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_BITMAP) != 0) return image;
  FT_GlyphSlot slot = face.ft->glyph;
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return image;
  const FT_Bitmap& bitmap = slot->bitmap;
  // Only 8-bit gray coverage is copied; any other pixel mode yields an empty image.
  if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) return image;
  image.left = slot->bitmap_left;
  image.top = slot->bitmap_top;
  image.width = bitmap.width;
  image.height = bitmap.rows;
  image.coverage.resize(static_cast<std::size_t>(bitmap.width) * bitmap.rows);
  // pitch can exceed the width because of row padding, so rows are copied one at a time into a
  // tightly packed width × height buffer.
  for (unsigned row = 0; row < bitmap.rows; ++row) {
    const unsigned char* source = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
    std::copy(source, source + bitmap.width, image.coverage.begin() + static_cast<std::ptrdiff_t>(row * bitmap.width));
  }
  return image;
}

// Returns the single scratch object made in the constructor, so every caller gets the same
// instance.
LayoutScratch& FontSystem::layout_scratch() { return *impl_->scratch; }

}  // namespace brevol::printing
