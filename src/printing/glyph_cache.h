// Glyph coverage images kept for reuse across documents. Bounded by the bytes
// of its images: when a new image would pass the budget, the images used
// least recently are dropped. Not thread-safe: FontState keeps it behind a lock.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>

#include "printing/font_system.h"

namespace brevol::printing {

class GlyphCache {
 public:
  static constexpr std::size_t default_budget_bytes = 8u << 20;

  explicit GlyphCache(std::size_t budget_bytes = default_budget_bytes);

  // The image for `key`, drawn by `fonts` when not cached. The reference is
  // valid until the next call.
  const GlyphImage& get(FontSystem& fonts, const GlyphKey& key);

  std::size_t image_bytes() const { return bytes_; }

 private:
  struct KeyHash {
    std::size_t operator()(const GlyphKey& key) const;
  };
  struct Entry {
    GlyphKey key;
    GlyphImage image;
  };

  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<GlyphKey, std::list<Entry>::iterator, KeyHash> index_;
};

}  // namespace brevol::printing
