// Logo images from bytes: PNG (libpng), JPEG (libjpeg-turbo) and WebP
// (libwebp), told apart by their leading bytes, decoded to 8-bit RGBA. The
// size in the header is checked before any pixel is decoded, so a small file
// claiming a huge image cannot make the decoder allocate gigabytes, and so is
// a JPEG's work (its pixels times its scans), so a small file cannot keep
// the decoder busy for seconds. Damaged data is refused rather than handed
// back part grey; bytes left over before a JPEG marker are no damage.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "error/print_error.h"

namespace brevol::printing {

struct RgbaImage {
  std::vector<std::uint8_t> pixels;  // width × height × (r, g, b, a), rows top first
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Image errors carry the decoder's message; more than `max_pixels` pixels,
// or a JPEG whose scans add up to more than four passes over that many, is
// refused before decoding.
std::expected<RgbaImage, error::PrintError> decode_image(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t max_pixels);

}  // namespace brevol::printing
