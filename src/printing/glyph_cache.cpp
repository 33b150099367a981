/*
 * Keeps drawn glyph images in a list ordered by use, with a hash index from key to list node. A
 * hit moves its node to the front. A miss draws the image, adds it at the front, then drops nodes
 * from the back until the summed cost fits the budget.
 */
#include "printing/glyph_cache.h"

#include <functional>

namespace brevol::printing {
namespace {

// Small images still cost their bookkeeping.
constexpr std::size_t entry_overhead_bytes = 64;

// A 10 x 12 image costs 120 + 64 = 184 bytes, and an empty image still costs 64.
std::size_t cost(const GlyphImage& image) { return image.coverage.size() + entry_overhead_bytes; }

}  // namespace

std::size_t GlyphCache::KeyHash::operator()(const GlyphKey& key) const {
  std::uint64_t packed = (static_cast<std::uint64_t>(key.glyph) << 32) ^
                         (static_cast<std::uint64_t>(key.face) << 16) ^ key.x_phase;
  return std::hash<std::uint64_t>{}(packed) ^ (std::hash<std::int32_t>{}(key.size_26_6) * 0x9E3779B97F4A7C15ull);
}

GlyphCache::GlyphCache(std::size_t budget_bytes) : budget_(budget_bytes) {}

const GlyphImage& GlyphCache::get(FontSystem& fonts, const GlyphKey& key) {
  if (auto found = index_.find(key); found != index_.end()) {
    // splice relinks the node without copying it, so the iterators stored in index_ stay valid.
    recent_.splice(recent_.begin(), recent_, found->second);
    return found->second->image;
  }
  recent_.push_front(Entry{key, fonts.render_glyph(key)});
  index_.emplace(key, recent_.begin());
  bytes_ += cost(recent_.front().image);
  // The newest image stays even when it alone is over the budget.
  while (bytes_ > budget_ && recent_.size() > 1) {
    bytes_ -= cost(recent_.back().image);
    index_.erase(recent_.back().key);
    recent_.pop_back();
  }
  return recent_.front().image;
}

}  // namespace brevol::printing
