/*
 * Checks gs_v_0, which splits an image of width_bytes × height bytes into bands, and the fixed
 * bytes of resync_preamble. Each band is an eight-byte header followed by whole rows. The helpers
 * build expected headers and recognisable data. bands parses encoded output back into (rows, body)
 * pairs, so the tests can check row counts and band bodies apart from the headers.
 */
#include "printing/raster.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace brevol::printing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Eight header bytes: four fixed ones, then the width in bytes and the row count, each as a
// little-endian 16-bit value; header(72, 24) ends 0x48 0x00 0x18 0x00.
Bytes header(std::uint16_t width_bytes, std::uint16_t rows) {
  return {0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(width_bytes & 0xFF),
          static_cast<std::uint8_t>(width_bytes >> 8), static_cast<std::uint8_t>(rows & 0xFF),
          static_cast<std::uint8_t>(rows >> 8)};
}

// Values 1, 2, 3, … so a dropped or moved byte shows in a comparison; being uint8_t they wrap from
// 255 to 0 on long runs.
Bytes counting(std::size_t length) {
  Bytes bytes(length);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

// Splits encoded bands back into (rows, body) pairs, checking each header.
std::vector<std::pair<std::uint16_t, Bytes>> bands(const Bytes& encoded, std::uint16_t width_bytes) {
  std::vector<std::pair<std::uint16_t, Bytes>> out;
  // Built with zero rows because only its first six bytes, which do not depend on the row count,
  // are compared.
  const Bytes expected_header = header(width_bytes, 0);
  for (std::size_t at = 0; at < encoded.size();) {
    EXPECT_TRUE(std::equal(expected_header.begin(), expected_header.begin() + 6, encoded.begin() + at));
    // Row count read back little-endian from header bytes 6 and 7; it sets how many body bytes
    // this band owns.
    const std::uint16_t rows = encoded[at + 6] | (encoded[at + 7] << 8);
    const std::size_t body = std::size_t{rows} * width_bytes;
    out.emplace_back(rows, Bytes(encoded.begin() + at + 8, encoded.begin() + at + 8 + body));
    at += 8 + body;
  }
  return out;
}

TEST(GsV0, EightyMillimetreRowsGoTwentyFourToABand) {
  const Bytes image = counting(72 * 24);
  Bytes expected = header(72, 24);
  expected.insert(expected.end(), image.begin(), image.end());
  EXPECT_EQ(gs_v_0(image, 72, 24), expected);

  // One row past a full band: 24 rows × 72 bytes = 1728 fill the first band, and the 25th row gets
  // a second band with its own header, so 8 + 1728 + 8 + 72 bytes.
  const Bytes taller = counting(72 * 25);
  const Bytes encoded = gs_v_0(taller, 72, 25);
  ASSERT_EQ(encoded.size(), 8 + 1728 + 8 + 72u);
  EXPECT_EQ(Bytes(encoded.begin() + 1736, encoded.begin() + 1744), header(72, 1));
  EXPECT_EQ(Bytes(encoded.begin() + 1744, encoded.end()), Bytes(taller.begin() + 1728, taller.end()));
}

TEST(GsV0, BandSizesFollowTheRowWidth) {
  struct Case {
    std::uint16_t width_bytes;
    std::uint16_t height;
    std::vector<std::uint16_t> rows;
  };
  // A band holds as many rows as fit in 1728 bytes, but at least one: 1728 / 48 = 36, so 100 rows
  // split 36, 36, 28, while a 2000-byte row still gets a one-row band.
  const std::vector<Case> cases = {
      {48, 100, {36, 36, 28}},
      {72, 48, {24, 24}},
      {1728, 2, {1, 1}},
      {2000, 3, {1, 1, 1}},
      {1, 1, {1}},
      {1, 1729, {1728, 1}},
  };
  for (const Case& c : cases) {
    const Bytes image = counting(std::size_t{c.width_bytes} * c.height);
    const Bytes encoded = gs_v_0(image, c.width_bytes, c.height);
    // Each band adds exactly eight header bytes, so the total is 8 × bands + image bytes.
    EXPECT_EQ(encoded.size(), 8 * c.rows.size() + image.size());
    Bytes bodies;
    std::vector<std::uint16_t> rows;
    for (const auto& [count, body] : bands(encoded, c.width_bytes)) {
      rows.push_back(count);
      bodies.insert(bodies.end(), body.begin(), body.end());
    }
    EXPECT_EQ(rows, c.rows) << c.width_bytes << "x" << c.height;
    EXPECT_EQ(bodies, image);
  }
}

TEST(GsV0, NothingForAnEmptyImage) {
  // A zero width or a zero height gives no output even when data is supplied.
  EXPECT_TRUE(gs_v_0(counting(10), 0, 5).empty());
  EXPECT_TRUE(gs_v_0(counting(10), 5, 0).empty());
  EXPECT_TRUE(gs_v_0(PackedBitmap{}).empty());
}

TEST(GsV0, CompletesShortDataWithWhiteAndDropsTheExcess) {
  // 48 × 100 with only 40 rows of data: the second band is partly, the third wholly white.
  const Bytes short_image = counting(48 * 40);
  const auto short_bands = bands(gs_v_0(short_image, 48, 100), 48);
  ASSERT_EQ(short_bands.size(), 3u);
  Bytes second(short_image.begin() + 48 * 36, short_image.end());
  // Rows 36 to 39 carry data; the rest of the second band is filled with 0x00.
  second.resize(48 * 36, 0x00);
  EXPECT_EQ(short_bands[1].second, second);
  EXPECT_EQ(short_bands[2].second, Bytes(48 * 28, 0x00));

  // Eleven bytes for a 2 × 3 image: only the first six are encoded and the extra five are dropped.
  const Bytes long_image = counting(2 * 3 + 5);
  EXPECT_EQ(gs_v_0(long_image, 2, 3), [&] {
    Bytes expected = header(2, 3);
    expected.insert(expected.end(), long_image.begin(), long_image.begin() + 6);
    return expected;
  }());
}

TEST(GsV0, TakesAPackedBitmapsFields) {
  // Fields in order: data, width in bytes, height; the header shows width 1 and 2 rows.
  const PackedBitmap bitmap{{0xF0, 0x0F}, 1, 2};
  EXPECT_EQ(gs_v_0(bitmap), (Bytes{0x1D, 0x76, 0x30, 0x00, 0x01, 0x00, 0x02, 0x00, 0xF0, 0x0F}));
}

TEST(ResyncPreamble, IsOneBandOfZerosThenInitialise) {
  // 1736 zero bytes, the length of one full 72-byte-wide band with its header (8 + 1728), then two
  // more bytes.
  Bytes expected(1736, 0x00);
  expected.push_back(0x1B);
  expected.push_back(0x40);
  EXPECT_EQ(resync_preamble(), expected);
}

}  // namespace
}  // namespace brevol::printing
