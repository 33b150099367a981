/*
 * Implements FontState's locking: each accessor takes one BreakableLock and turns a broken lock
 * into a Render error named after that lock, and lock() chains the two in
 * font-system-then-glyph-cache order. load_system_fonts uses the same font-system lock.
 */
#include "printing/fonts.h"

#include <utility>

namespace brevol::printing {
namespace {

// The text reads "<label>: <why>", with the lock's own reason after the colon.
error::PrintError broken(std::string_view label, const std::string& why) {
  return {error::PrintError::Kind::Render, std::string(label) + ": " + why};
}

}  // namespace

std::expected<FontState::FontSystemGuard, error::PrintError> FontState::lock_font_system() {
  auto guard = font_system_.lock();
  if (!guard) return std::unexpected(broken("Font system lock", guard.error()));
  return std::move(*guard);
}

std::expected<FontState::GlyphCacheGuard, error::PrintError> FontState::lock_glyph_cache() {
  auto guard = glyph_cache_.lock();
  if (!guard) return std::unexpected(broken("Glyph cache lock", guard.error()));
  return std::move(*guard);
}

std::expected<FontState::Locks, error::PrintError> FontState::lock() {
  auto font_system = lock_font_system();
  if (!font_system) return std::unexpected(std::move(font_system.error()));
  auto glyph_cache = lock_glyph_cache();
  // When the glyph cache fails, the font system guard taken above is released as this function
  // returns, so no half-held pair escapes.
  if (!glyph_cache) return std::unexpected(std::move(glyph_cache.error()));
  return Locks{std::move(*font_system), std::move(*glyph_cache)};
}

void FontState::load_system_fonts() {
  if (auto font_system = lock_font_system()) (*font_system)->load_system_fonts();
}

}  // namespace brevol::printing
