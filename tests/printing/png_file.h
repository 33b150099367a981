// Writing a rendered bitmap as a 1-bit PNG, for people to look at.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <png.h>

#include "printing/bitmap.h"

namespace brevol::printing::probe {

inline bool write_png(const PackedBitmap& bitmap, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
  std::vector<png_byte> row(bitmap.width_bytes);  // made before setjmp: a longjmp skips destructors
  volatile bool written = false;
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, bitmap.width_bytes * 8u, bitmap.height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // In a gray PNG 0 is black; in the bitmap 1 is.
    for (std::size_t y = 0; y < bitmap.height; ++y) {
      for (std::size_t x = 0; x < bitmap.width_bytes; ++x)
        row[x] = static_cast<png_byte>(~bitmap.data[y * bitmap.width_bytes + x]);
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    written = true;
  }
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0 && written;
}

}  // namespace brevol::printing::probe
