#include "printing/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace brevol::printing {

std::vector<std::uint8_t> rgba_to_grayscale(std::span<const std::uint8_t> rgba) {
  std::vector<std::uint8_t> gray(rgba.size() / 4);
  for (std::size_t i = 0; i < gray.size(); ++i) {
    const std::uint8_t* p = &rgba[4 * i];
    // Single precision and this exact order of operations: printed output
    // must not depend on the compiler's choice of fused or wider arithmetic.
    const float alpha = static_cast<float>(p[3]) / 255.0f;
    const float white = (1.0f - alpha) * 255.0f;
    const float r = static_cast<float>(p[0]) * alpha + white;
    const float g = static_cast<float>(p[1]) * alpha + white;
    const float b = static_cast<float>(p[2]) * alpha + white;
    const float y = b * 0.114f + (g * 0.587f + r * 0.299f);
    gray[i] = static_cast<std::uint8_t>(std::clamp(y, 0.0f, 255.0f));
  }
  return gray;
}

std::vector<std::uint8_t> floyd_steinberg_dither(std::span<const std::uint8_t> gray, std::size_t width,
                                                 std::size_t height) {
  const std::size_t count = width * height;
  std::vector<std::int16_t> work(gray.begin(), gray.begin() + static_cast<std::ptrdiff_t>(count));
  std::vector<std::uint8_t> dots(count, 0);
  // Each share is truncated on its own, so a few units of every error are lost.
  auto spread = [&](std::size_t index, int error, int weight) {
    work[index] = static_cast<std::int16_t>(work[index] + weight * error / 16);
  };
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t i = y * width + x;
      const int value = work[i];
      const bool black = value < 128;
      const int clamped = std::clamp(value, 0, 255);
      const int error = black ? clamped : clamped - 255;
      dots[i] = black ? 1 : 0;
      const bool has_right = x + 1 < width;
      const bool has_below = y + 1 < height;
      if (has_right) spread(i + 1, error, 7);
      if (has_below) {
        if (x > 0) spread(i + width - 1, error, 3);
        spread(i + width, error, 5);
        if (has_right) spread(i + width + 1, error, 1);
      }
    }
  }
  return dots;
}

namespace {

// Eight dot values (0 or 1) to one byte, the first dot in the top bit: each
// value's low bit is moved into place by one multiplication.
std::uint8_t pack_eight(const std::uint8_t* dots) {
  std::uint64_t values = 0;
  std::memcpy(&values, dots, sizeof values);
  values &= 0x0101010101010101ull;
  if constexpr (std::endian::native == std::endian::little) values = std::byteswap(values);
  return static_cast<std::uint8_t>((values * 0x0102040810204080ull) >> 56);
}

}  // namespace

PackedBitmap pack_bits_msb(std::span<const std::uint8_t> dots, std::size_t width, std::size_t height) {
  PackedBitmap bitmap;
  const std::size_t width_bytes = (width + 7) / 8;
  bitmap.width_bytes = static_cast<std::uint16_t>(width_bytes);
  bitmap.height = static_cast<std::uint16_t>(height);
  if (width == 0 || height == 0) return bitmap;
  bitmap.data.assign(width_bytes * height, 0);
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = &dots[y * width];
    std::uint8_t* out = &bitmap.data[y * width_bytes];
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) out[x / 8] = pack_eight(row + x);
    for (; x < width; ++x)
      if (row[x] != 0) out[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
  }
  return bitmap;
}

}  // namespace brevol::printing
