// FontState: the process-wide text state that every renderer shares, the font
// system and the glyph cache, each behind its own lock. Take the font system
// first and the glyph cache second (lock() does both) and hold both for the
// whole drawing of one document; a lock left broken by a holder that failed
// is reported as a Render error. Take and release both inside one task of
// the blocking pool: the guards must be released on the thread that took them.
#pragma once

#include <expected>

#include "error/print_error.h"
#include "printing/breakable_lock.h"
#include "printing/font_system.h"
#include "printing/glyph_cache.h"

namespace brevol::printing {

class FontState {
 public:
  using FontSystemGuard = BreakableLock<FontSystem>::Guard;
  using GlyphCacheGuard = BreakableLock<GlyphCache>::Guard;

  // Destroyed in reverse order: the glyph cache is released first.
  struct Locks {
    FontSystemGuard font_system;
    GlyphCacheGuard glyph_cache;
  };

  // Loads the built-in faces; the system's fonts wait for the first
  // character that needs one. Cannot fail.
  FontState() = default;

  std::expected<FontSystemGuard, error::PrintError> lock_font_system();
  std::expected<GlyphCacheGuard, error::PrintError> lock_glyph_cache();
  // Both, in order; the glyph cache is not tried when the font system fails.
  std::expected<Locks, error::PrintError> lock();

  // Reads the system's fonts ahead of the first character that needs one.
  // Blocks for as long as that takes: call it on the blocking pool. A broken
  // lock is left for the next render to report.
  void load_system_fonts();

 private:
  BreakableLock<FontSystem> font_system_;
  BreakableLock<GlyphCache> glyph_cache_;
};

}  // namespace brevol::printing
