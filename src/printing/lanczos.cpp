#include "printing/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace brevol::printing {
namespace {

constexpr double lobes = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = std::numbers::pi * x;
  return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < lobes ? sinc(x) * sinc(x / lobes) : 0.0; }

// The source samples and normalised weights that make one output sample.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

// When shrinking, the kernel is stretched by the ratio so that every source
// pixel contributes (no aliasing); when enlarging it keeps its width.
std::vector<Taps> taps_for(std::uint32_t source, std::uint32_t target) {
  const double ratio = static_cast<double>(source) / target;
  const double stretch = std::max(1.0, ratio);
  const double support = lobes * stretch;
  std::vector<Taps> out(target);
  for (std::uint32_t i = 0; i < target; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto first = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
    const auto end = static_cast<std::int64_t>(std::min<double>(source, std::ceil(centre + support)));
    Taps& taps = out[i];
    taps.first = static_cast<std::size_t>(first);
    double sum = 0;
    std::vector<double> weights;
    for (std::int64_t j = first; j < end; ++j) {
      const double w = lanczos3((static_cast<double>(j) + 0.5 - centre) / stretch);
      weights.push_back(w);
      sum += w;
    }
    for (double w : weights) taps.weights.push_back(static_cast<float>(sum != 0 ? w / sum : 0));
  }
  return out;
}

}  // namespace

RgbaImage resize_lanczos3(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  const std::size_t source_width = source.width;
  // Premultiplied: red, green and blue scaled by alpha.
  std::vector<float> premultiplied(source.pixels.size());
  for (std::size_t p = 0; p < source.pixels.size(); p += 4) {
    const float alpha = source.pixels[p + 3] / 255.0f;
    for (std::size_t c = 0; c < 3; ++c) premultiplied[p + c] = source.pixels[p + c] * alpha;
    premultiplied[p + 3] = source.pixels[p + 3];
  }

  // Rows first, to the target width.
  const std::vector<Taps> across = taps_for(source.width, width);
  std::vector<float> narrow(static_cast<std::size_t>(width) * source.height * 4, 0.0f);
  for (std::size_t y = 0; y < source.height; ++y)
    for (std::size_t x = 0; x < width; ++x) {
      const Taps& taps = across[x];
      float* out = &narrow[(y * width + x) * 4];
      for (std::size_t k = 0; k < taps.weights.size(); ++k) {
        const float* in = &premultiplied[(y * source_width + taps.first + k) * 4];
        for (std::size_t c = 0; c < 4; ++c) out[c] += in[c] * taps.weights[k];
      }
    }

  // Then columns, to the target height, back to straight 8-bit RGBA.
  const std::vector<Taps> down = taps_for(source.height, height);
  RgbaImage out{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4), width, height};
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x) {
      const Taps& taps = down[y];
      float sum[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < taps.weights.size(); ++k) {
        const float* in = &narrow[((taps.first + k) * width + x) * 4];
        for (std::size_t c = 0; c < 4; ++c) sum[c] += in[c] * taps.weights[k];
      }
      // The lobes overshoot near sharp edges; clamping keeps every value a colour.
      const float alpha = std::clamp(sum[3], 0.0f, 255.0f);
      std::uint8_t* pixel = &out.pixels[(y * width + x) * 4];
      for (std::size_t c = 0; c < 3; ++c) {
        const float straight = alpha > 0 ? sum[c] * 255.0f / alpha : 0.0f;
        pixel[c] = static_cast<std::uint8_t>(std::lround(std::clamp(straight, 0.0f, 255.0f)));
      }
      pixel[3] = static_cast<std::uint8_t>(std::lround(alpha));
    }
  return out;
}

}  // namespace brevol::printing
