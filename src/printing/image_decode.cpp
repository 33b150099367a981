#include "printing/image_decode.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

namespace brevol::printing {
namespace {

using error::PrintError;

PrintError image_error(std::string text) { return PrintError(PrintError::Kind::Image, std::move(text)); }

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool is_webp(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 12 && starts_with(bytes, {'R', 'I', 'F', 'F'}) && bytes[8] == 'W' && bytes[9] == 'E' &&
         bytes[10] == 'B' && bytes[11] == 'P';
}

std::expected<void, PrintError> check_size(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  if (width * height > max_pixels)
    return std::unexpected(
        image_error(fmt::format("image of {} x {} pixels is larger than the {} pixels allowed", width, height,
                                max_pixels)));
  return {};
}

std::expected<RgbaImage, PrintError> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // png_image_free releases whatever the reader holds, on every path.
  auto release = std::unique_ptr<png_image, void (*)(png_image*)>(&image, png_image_free);
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0)
    return std::unexpected(image_error(fmt::format("PNG: {}", image.message)));
  if (auto size = check_size(image.width, image.height, max_pixels); !size) return std::unexpected(size.error());
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)), image.width, image.height};
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0)
    return std::unexpected(image_error(fmt::format("PNG: {}", image.message)));
  return out;
}

// Ink to light the way the JPEG library itself reads CMYK files: values are
// stored inverted (255 is no ink), as the files of common image editors are.
std::vector<std::uint8_t> cmyk_to_rgba(const std::vector<std::uint8_t>& cmyk) {
  std::vector<std::uint8_t> rgba(cmyk.size());
  for (std::size_t i = 0; i + 3 < cmyk.size(); i += 4) {
    const unsigned k = cmyk[i + 3];
    for (std::size_t c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>((cmyk[i + c] * k + 127) / 255);
    rgba[i + 3] = 255;
  }
  return rgba;
}

// The decoder warns when the data is damaged (a file cut short, corrupt
// entropy data, a bogus scan sequence) and would otherwise hand back an
// image part grey, which the cache would then keep for good: the first
// warning stops the decode and refuses the image. The one warning let
// through is bytes left over before a marker, which many cameras and
// editors write and which costs the image nothing. The scan limit bounds
// the work of a progressive file that repeats its scans.
constexpr int strict_flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
constexpr int lenient_flags = TJFLAG_LIMITSCANS;

bool only_extraneous_bytes(tjhandle decoder) {
  return tjGetErrorCode(decoder) == TJERR_WARNING &&
         std::string_view(tjGetErrorStr2(decoder)).find("extraneous bytes before marker") != std::string_view::npos;
}

// Each scan of a JPEG walks the whole image, so the decode's work is its
// pixels times its scans: at most as much as this many passes over the
// largest image allowed. A progressive file has about ten scans; one that
// repeats them thousands of times would cost seconds on every receipt.
constexpr std::uint64_t allowed_passes = 4;

// The scans of a JPEG, counted from its markers without decoding them.
std::uint64_t jpeg_scans(std::span<const std::uint8_t> bytes) {
  std::uint64_t scans = 0;
  std::size_t at = 2;  // past the start-of-image marker
  while (at + 4 <= bytes.size()) {
    const std::uint8_t marker = bytes[at + 1];
    if (bytes[at] != 0xFF || marker == 0xFF) {  // a stray byte, or fill before a marker
      ++at;
      continue;
    }
    if (marker == 0xD9) break;  // the end of the image
    if (marker == 0x01 || (marker & 0xF8) == 0xD0) {  // markers without a length
      at += 2;
      continue;
    }
    at += 2 + static_cast<std::size_t>(bytes[at + 2] << 8 | bytes[at + 3]);
    if (marker != 0xDA) continue;
    ++scans;
    // The entropy-coded data runs to the next marker that is neither a
    // stuffed 0xFF nor a restart marker.
    while (at + 1 < bytes.size() && !(bytes[at] == 0xFF && bytes[at + 1] != 0 && (bytes[at + 1] & 0xF8) != 0xD0))
      ++at;
  }
  return scans;
}

std::expected<RgbaImage, PrintError> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  auto decoder = std::unique_ptr<void, int (*)(tjhandle)>(tjInitDecompress(), tjDestroy);
  if (!decoder) return std::unexpected(image_error(fmt::format("JPEG: {}", tjGetErrorStr2(nullptr))));
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  auto* data = const_cast<unsigned char*>(bytes.data());  // the decoder only reads it
  const auto size = static_cast<unsigned long>(bytes.size());
  if (tjDecompressHeader3(decoder.get(), data, size, &width, &height, &subsampling, &colourspace) != 0)
    return std::unexpected(image_error(fmt::format("JPEG: {}", tjGetErrorStr2(decoder.get()))));
  const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (auto checked = check_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_pixels);
      !checked)
    return std::unexpected(checked.error());
  if (const std::uint64_t scans = jpeg_scans(bytes); pixels * scans > max_pixels * allowed_passes)
    return std::unexpected(image_error(fmt::format("JPEG: {} scans of {} x {} pixels are more work than allowed",
                                                   scans, width, height)));
  // The library turns CMYK into nothing but CMYK; we make it RGBA ourselves.
  const bool cmyk = colourspace == TJCS_CMYK || colourspace == TJCS_YCCK;
  RgbaImage out{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4),
                static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  auto decode = [&](int flags) {
    return tjDecompress2(decoder.get(), data, size, out.pixels.data(), width, 0, height, cmyk ? TJPF_CMYK : TJPF_RGBA,
                         flags) == 0;
  };
  // A file whose first warning is about leftover bytes is decoded again
  // past it; it is taken if nothing worse came after (the decoder keeps only
  // the last warning).
  bool decoded = decode(strict_flags);
  if (!decoded && only_extraneous_bytes(decoder.get())) decoded = decode(lenient_flags) || only_extraneous_bytes(decoder.get());
  if (!decoded) return std::unexpected(image_error(fmt::format("JPEG: {}", tjGetErrorStr2(decoder.get()))));
  if (cmyk) out.pixels = cmyk_to_rgba(out.pixels);
  return out;
}

std::expected<RgbaImage, PrintError> decode_webp(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  int width = 0;
  int height = 0;
  if (WebPGetInfo(bytes.data(), bytes.size(), &width, &height) == 0)
    return std::unexpected(image_error("WebP: the data is not a valid WebP image"));
  if (auto checked = check_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_pixels);
      !checked)
    return std::unexpected(checked.error());
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  RgbaImage out{std::vector<std::uint8_t>(stride * static_cast<std::size_t>(height)),
                static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), static_cast<int>(stride)) ==
      nullptr)
    return std::unexpected(image_error("WebP: the image data is damaged"));
  return out;
}

}  // namespace

std::expected<RgbaImage, error::PrintError> decode_image(std::span<const std::uint8_t> bytes,
                                                         std::uint64_t max_pixels) {
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return decode_png(bytes, max_pixels);
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return decode_jpeg(bytes, max_pixels);
  if (is_webp(bytes)) return decode_webp(bytes, max_pixels);
  return std::unexpected(image_error("the image format could not be recognised (PNG, JPEG and WebP are supported)"));
}

}  // namespace brevol::printing
