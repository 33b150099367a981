// Colour to printer dots: RGBA over white paper to 8-bit gray, gray to
// black/white dots by Floyd–Steinberg error diffusion, and dots packed into
// rows of bits (PackedBitmap), the form every raster is sent in.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brevol::printing {

// `height` rows of `width_bytes` bytes, top row first; the leftmost dot is a
// byte's most significant bit, 1 is black, bits past the last column are 0.
struct PackedBitmap {
  std::vector<std::uint8_t> data;
  std::uint16_t width_bytes = 0;
  std::uint16_t height = 0;

  bool operator==(const PackedBitmap&) const = default;
};

// One gray value per whole group of 4 bytes (r, g, b, a); 255 is white.
std::vector<std::uint8_t> rgba_to_grayscale(std::span<const std::uint8_t> rgba);

// Exactly width × height gray values in, one dot value (1 black) per pixel out.
std::vector<std::uint8_t> floyd_steinberg_dither(std::span<const std::uint8_t> gray, std::size_t width,
                                                 std::size_t height);

// At least width × height dot values (0 or 1) in; only those are read.
PackedBitmap pack_bits_msb(std::span<const std::uint8_t> dots, std::size_t width, std::size_t height);

}  // namespace brevol::printing
