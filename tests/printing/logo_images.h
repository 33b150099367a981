// Logo images made in memory for tests: RGBA pixels and their PNG file.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

namespace brevol::printing::testing {

using Bytes = std::vector<std::uint8_t>;

// A w × h image: opaque black where `ink` says so, elsewhere `background`.
inline Bytes rgba(int width, int height, std::array<std::uint8_t, 4> background = {255, 255, 255, 255},
                  bool (*ink)(int x, int y, int w, int h) = nullptr) {
  Bytes out;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (ink != nullptr && ink(x, y, width, height)) out.insert(out.end(), {0, 0, 0, 255});
      else out.insert(out.end(), background.begin(), background.end());
    }
  return out;
}

inline Bytes png(int width, int height, const Bytes& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  Bytes out(size);
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr), 0) << image.message;
  out.resize(size);
  return out;
}

inline Bytes png(int width, int height) { return png(width, height, rgba(width, height)); }

}  // namespace brevol::printing::testing
