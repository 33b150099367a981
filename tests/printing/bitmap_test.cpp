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

// Worked by hand; the last dot turns on only if every share is exactly as
// given (any of 7, 3, 5, 1 one more or one less, or two of them swapped,
// leaves it white).
//   128 → white, e = −127: right −55 (60 → 5), below −39 (192 → 153), below right −7 (192 → 185)
//     5 → black, e = 5:    right 2 (192 → 194), below left 0, below 1 (185 → 186), below right 0
//   194 → white, e = −61:  below left −11 (186 → 175), below −19 (200 → 181)
//   153 → white, e = −102: right −44 (175 → 131)
//   131 → white, e = −124: right −54 (181 → 127)
//   127 → black
TEST(FloydSteinbergDither, EveryShareOfTheErrorCounts) {
  EXPECT_EQ(floyd_steinberg_dither(Bytes{128, 60, 192, 192, 192, 200}, 3, 2), (Bytes{0, 1, 0, 0, 0, 1}));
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
