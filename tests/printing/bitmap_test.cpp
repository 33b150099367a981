#include "printing/bitmap.h"

#include <vector>

#include <gtest/gtest.h>

namespace brevol::printing {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RgbaToGrayscale, CompositesOverWhiteWithTheFixedWeights) {
  struct Case {
    Bytes rgba;
    std::uint8_t gray;
  };
  const std::vector<Case> cases = {
      {{255, 255, 255, 255}, 255}, {{0, 0, 0, 0}, 255},       {{255, 255, 255, 0}, 255},
      {{0, 0, 0, 255}, 0},         {{0, 0, 0, 128}, 126},     {{255, 0, 0, 255}, 76},
      {{0, 255, 0, 255}, 149},     {{0, 0, 255, 255}, 29},    {{128, 128, 128, 255}, 128},
      {{127, 127, 127, 255}, 127},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rgba_to_grayscale(c.rgba), Bytes{c.gray})
        << int(c.rgba[0]) << "," << int(c.rgba[1]) << "," << int(c.rgba[2]) << "," << int(c.rgba[3]);
  }
}

TEST(RgbaToGrayscale, IgnoresAnIncompleteTrailingPixel) {
  EXPECT_EQ(rgba_to_grayscale(Bytes{0, 0, 0, 255, 9}), Bytes{0});
  EXPECT_EQ(rgba_to_grayscale(Bytes{0, 0, 0}), Bytes{});
}

TEST(FloydSteinbergDither, SpreadsTruncatedSharesOfTheError) {
  struct Case {
    Bytes gray;
    std::size_t width;
    std::size_t height;
    Bytes dots;
  };
  const std::vector<Case> cases = {
      {Bytes(4, 128), 2, 2, {0, 1, 1, 0}},
      {Bytes(9, 128), 3, 3, {0, 1, 0, 1, 0, 1, 0, 1, 0}},
      {Bytes(8, 100), 8, 1, {1, 0, 1, 1, 0, 1, 1, 0}},
      {{128}, 1, 1, {0}},
      {{127}, 1, 1, {1}},
      // One pixel wide: only 5/16 of the error goes down. 100 → black, error 100 → 131 below → white.
      {{100, 100}, 1, 2, {1, 0}},
      {{0, 255, 255, 0}, 2, 2, {1, 0, 0, 1}},
      {{}, 0, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(floyd_steinberg_dither(c.gray, c.width, c.height), c.dots);
}

TEST(PackBitsMsb, PacksRowsMostSignificantBitFirst) {
  struct Case {
    Bytes dots;
    std::size_t width;
    std::size_t height;
    Bytes data;
    std::uint16_t width_bytes;
  };
  const std::vector<Case> cases = {
      {{0, 1, 1, 0}, 2, 2, {0x40, 0x80}, 1},
      {{1, 0, 1, 1, 0, 1, 1, 0}, 8, 1, {0xB6}, 1},
      {{1, 0, 1, 0, 1, 0, 1, 0, 1, 1}, 10, 1, {0xAA, 0xC0}, 2},
      {{1, 1}, 1, 1, {0x80}, 1},  // only width × height values are read
      {{}, 0, 3, {}, 0},
      {{}, 5, 0, {}, 1},
  };
  for (const Case& c : cases) {
    const PackedBitmap bitmap = pack_bits_msb(c.dots, c.width, c.height);
    EXPECT_EQ(bitmap.data, c.data);
    EXPECT_EQ(bitmap.width_bytes, c.width_bytes);
    EXPECT_EQ(bitmap.height, c.height);
  }
  for (auto [width, bytes] : {std::pair<std::size_t, int>{576, 72}, {384, 48}, {1, 1}})
    EXPECT_EQ(pack_bits_msb(Bytes(width, 0), width, 1).width_bytes, bytes);
}

}  // namespace
}  // namespace brevol::printing
