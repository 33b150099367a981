// Images as ESC/POS raster data: GS v 0 bands, and the preamble that brings a
// printer left inside an unfinished band back to its initial state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "printing/bitmap.h"

namespace brevol::printing {

// Bands of at most 1728 image bytes (one row per band for rows wider than
// that). A short `data` is completed with white; bytes past width × height
// are not sent. Empty when the width or the height is 0.
std::vector<std::uint8_t> gs_v_0(std::span<const std::uint8_t> data, std::uint16_t width_bytes,
                                 std::uint16_t height);
std::vector<std::uint8_t> gs_v_0(const PackedBitmap& bitmap);

// 1736 zero bytes (a band header and the largest band body), then ESC @.
std::vector<std::uint8_t> resync_preamble();

}  // namespace brevol::printing
