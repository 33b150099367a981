// Reads printer bytes back for tests: the images of GS v 0 raster bands
// (consecutive bands of one width form one image), and where each copy of a
// job ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brevol::testing {

struct RasterImage {
  std::size_t offset = 0;  // of its first band in the stream
  std::size_t end = 0;     // just past its last band
  std::size_t width_bytes = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> data;

  bool ink(std::size_t x, std::size_t y) const { return (data[y * width_bytes + x / 8] >> (7 - x % 8)) & 1; }
  // Whether any dot in the rows [top, bottom) is black.
  bool ink_in_rows(std::size_t top, std::size_t bottom) const {
    return std::any_of(data.begin() + static_cast<std::ptrdiff_t>(top * width_bytes),
                       data.begin() + static_cast<std::ptrdiff_t>(std::min(bottom, height) * width_bytes),
                       [](std::uint8_t byte) { return byte != 0; });
  }
  bool operator==(const RasterImage&) const = default;
};

inline std::vector<RasterImage> raster_images(std::span<const std::uint8_t> bytes) {
  std::vector<RasterImage> images;
  for (std::size_t i = 0; i + 8 <= bytes.size();) {
    if (!(bytes[i] == 0x1D && bytes[i + 1] == 0x76 && bytes[i + 2] == 0x30 && bytes[i + 3] == 0x00)) {
      ++i;
      continue;
    }
    const std::size_t width = bytes[i + 4] | bytes[i + 5] << 8;
    const std::size_t rows = bytes[i + 6] | bytes[i + 7] << 8;
    const std::size_t end = std::min(bytes.size(), i + 8 + width * rows);
    if (images.empty() || images.back().end != i || images.back().width_bytes != width)
      images.push_back({i, i, width, 0, {}});
    RasterImage& image = images.back();
    image.data.insert(image.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i + 8),
                      bytes.begin() + static_cast<std::ptrdiff_t>(end));
    image.height += rows;
    image.end = end;
    i = end;
  }
  return images;
}

inline constexpr std::uint8_t cut[] = {0x1D, 0x56, 0x42, 0x03};

// The job split after each cut.
inline std::vector<std::vector<std::uint8_t>> copies(std::span<const std::uint8_t> bytes) {
  std::vector<std::vector<std::uint8_t>> out;
  auto start = bytes.begin();
  for (;;) {
    auto found = std::search(start, bytes.end(), std::begin(cut), std::end(cut));
    if (found == bytes.end()) break;
    out.emplace_back(start, found + 4);
    start = found + 4;
  }
  return out;
}

inline bool contains(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> part) {
  return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

}  // namespace brevol::testing
