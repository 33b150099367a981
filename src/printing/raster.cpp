/*
 * Splits a packed one-bit image into GS v 0 bands and builds the resync preamble, both sized from
 * max_band_bytes. Each band holds as many whole rows as fit in max_band_bytes, at least one, under
 * its own 8-byte header.
 */
#include "printing/raster.h"

#include <algorithm>

namespace brevol::printing {
namespace {

constexpr std::size_t max_band_bytes = 1728;
constexpr std::size_t band_header_bytes = 8;

}  // namespace

std::vector<std::uint8_t> gs_v_0(std::span<const std::uint8_t> data, std::uint16_t width_bytes,
                                 std::uint16_t height) {
  std::vector<std::uint8_t> out;
  if (width_bytes == 0 || height == 0) return out;
  const std::size_t w = width_bytes;
  const std::size_t h = height;
  // For 72 bytes per row and 50 rows: 1728 / 72 = 24 rows a band, and 50 / 24 rounded up gives 3
  // bands of 24, 24 and 2 rows.
  const std::size_t rows_per_band = std::max<std::size_t>(1, max_band_bytes / w);
  const std::size_t bands = h / rows_per_band + (h % rows_per_band != 0 ? 1 : 0);
  out.reserve(band_header_bytes * bands + w * h);
  for (std::size_t first = 0; first < h; first += rows_per_band) {
    const std::size_t rows = std::min(rows_per_band, h - first);
    // The four command bytes, then the band's width in bytes and its row count, each as a
    // little-endian 16-bit value.
    out.insert(out.end(), {0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(w & 0xFF),
                           static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(rows & 0xFF),
                           static_cast<std::uint8_t>(rows >> 8)});
    const std::size_t begin = std::min(first * w, data.size());
    const std::size_t end = std::min((first + rows) * w, data.size());
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(begin),
               data.begin() + static_cast<std::ptrdiff_t>(end));
    // Pads with zero bytes when data ends inside this band, so every band carries exactly rows × w
    // bytes after its header.
    out.resize(out.size() + rows * w - (end - begin), 0x00);
  }
  return out;
}

std::vector<std::uint8_t> gs_v_0(const PackedBitmap& bitmap) {
  return gs_v_0(bitmap.data, bitmap.width_bytes, bitmap.height);
}

std::vector<std::uint8_t> resync_preamble() {
  std::vector<std::uint8_t> out(band_header_bytes + max_band_bytes, 0x00);
  out.push_back(0x1B);
  out.push_back(0x40);
  return out;
}

}  // namespace brevol::printing
