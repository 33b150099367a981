#include "printing/image_decode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which needs FILE and size_t
#include <memory>
#include <string>

#include <fmt/format.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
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

// Each scan of a JPEG walks the whole image, so the decode's work is its
// pixels times its scans: at most as much as this many passes over the
// largest image allowed. A progressive file has about ten scans; one that
// repeats them thousands of times would cost seconds on every receipt.
constexpr std::uint64_t allowed_passes = 4;
// And however small the image, no more scans than this are decoded.
constexpr int max_scans = 500;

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

// The JPEG library reports through its error manager: an error jumps back
// out of the library call. A warning means damaged data (a file cut short,
// corrupt entropy data, a bogus scan sequence), and the library would go on
// and hand back an image part grey, which the cache would keep for good: it
// ends the decode as an error does. The one warning let through is bytes
// left over before a marker, which many cameras and editors write, in the
// headers or between scans, and which costs the image nothing. Each warning
// is judged as it comes: the library itself keeps the text of the first
// only.
struct JpegReporter {
  jpeg_error_mgr manager;  // first: the library hands back its address
  jpeg_progress_mgr progress;
  std::jmp_buf escape;
  char message[JMSG_LENGTH_MAX];
};

JpegReporter& reporter_of(j_common_ptr info) { return *reinterpret_cast<JpegReporter*>(info->err); }

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  JpegReporter& reporter = reporter_of(info);
  reporter.manager.format_message(info, reporter.message);
  std::longjmp(reporter.escape, 1);
}

// Level -1 is a warning; the others are trace output.
void jpeg_message(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code != JWRN_EXTRANEOUS_DATA) jpeg_fail(info);
}

// A progressive file may repeat its scans; the count from the markers bounds
// the work by the image's size, this the scans of a tiny one.
void jpeg_limit_scans(j_common_ptr info) {
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number <= max_scans) return;
  JpegReporter& reporter = reporter_of(info);
  std::snprintf(reporter.message, sizeof reporter.message, "Progressive JPEG image has more than %d scans", max_scans);
  std::longjmp(reporter.escape, 1);
}

// One decompression, from the bytes given. The library's structures point
// into each other and into the reporter, so the reader stays where it was
// made.
class JpegReader {
 public:
  explicit JpegReader(std::span<const std::uint8_t> bytes) {
    info_.err = jpeg_std_error(&reporter_.manager);
    reporter_.manager.error_exit = jpeg_fail;
    reporter_.manager.emit_message = jpeg_message;
    reporter_.progress.progress_monitor = jpeg_limit_scans;
    created_ = run([&] {
      jpeg_create_decompress(&info_);
      info_.progress = &reporter_.progress;
      jpeg_mem_src(&info_, bytes.data(), static_cast<unsigned long>(bytes.size()));
    });
  }
  ~JpegReader() { jpeg_destroy_decompress(&info_); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;

  // Runs library calls; false, with message() telling why, when they ended
  // in an error or a refused warning. The jump out of the library skips
  // every frame up to here, so `calls` may hold nothing that needs
  // destroying.
  template <class Calls>
  bool run(Calls&& calls) {
    if (setjmp(reporter_.escape) != 0) return false;
    calls();
    return true;
  }

  bool created() const { return created_; }
  jpeg_decompress_struct& info() { return info_; }
  const char* message() const { return reporter_.message; }

 private:
  JpegReporter reporter_{};
  jpeg_decompress_struct info_{};
  bool created_ = false;
};

PrintError jpeg_error(const JpegReader& reader) { return image_error(fmt::format("JPEG: {}", reader.message())); }

std::expected<RgbaImage, PrintError> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  JpegReader reader(bytes);
  if (!reader.created()) return std::unexpected(jpeg_error(reader));
  jpeg_decompress_struct& info = reader.info();
  if (!reader.run([&] { jpeg_read_header(&info, TRUE); })) return std::unexpected(jpeg_error(reader));
  const std::uint64_t width = info.image_width;
  const std::uint64_t height = info.image_height;
  if (auto checked = check_size(width, height, max_pixels); !checked) return std::unexpected(checked.error());
  if (const std::uint64_t scans = jpeg_scans(bytes); width * height * scans > max_pixels * allowed_passes)
    return std::unexpected(image_error(fmt::format("JPEG: {} scans of {} x {} pixels are more work than allowed",
                                                   scans, width, height)));
  // The library turns CMYK into nothing but CMYK; we make it RGBA ourselves.
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  RgbaImage out{std::vector<std::uint8_t>(stride * static_cast<std::size_t>(height)),
                static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  const bool decoded = reader.run([&] {
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = out.pixels.data() + info.output_scanline * stride;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
  });
  if (!decoded) return std::unexpected(jpeg_error(reader));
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
