// Lanczos-3 resampling (a three-lobe windowed sinc) of an RGBA image to an
// exact size. Colours are weighted by their alpha while filtering, so fully
// transparent pixels lend nothing of their (invisible) colour to the edges
// of a logo.
#pragma once

#include <cstdint>

#include "printing/image_decode.h"

namespace brevol::printing {

// Both target sizes at least 1, the source not empty.
RgbaImage resize_lanczos3(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

}  // namespace brevol::printing
