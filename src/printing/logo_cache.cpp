#include "printing/logo_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "printing/image_decode.h"
#include "printing/lanczos.h"
#include "support/regular_file.h"

namespace brevol::printing {
namespace {

using error::PrintError;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t header_bytes = 4;
// The tallest logo box; a raster claiming more rows is not one of ours.
constexpr std::uint16_t max_logo_rows = 160;

std::string io_text(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

PrintError io_error(int error_number) { return PrintError(PrintError::Kind::Io, io_text(error_number)); }

struct Box {
  double width;
  double height;
};

Box box_for(PaperWidth paper, LogoSize size) {
  const double dots = paper == PaperWidth::Mm80 ? 576 : 384;
  switch (size) {
    case LogoSize::Small: return {std::trunc(dots * 0.5), 80};
    case LogoSize::Medium: return {std::trunc(dots * 0.65), 120};
    case LogoSize::Large: return {std::trunc(dots * 0.8), 160};
  }
  return {0, 0};
}

char size_letter(LogoSize size) {
  switch (size) {
    case LogoSize::Small: return 's';
    case LogoSize::Medium: return 'm';
    case LogoSize::Large: return 'l';
  }
  return '?';
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

using posix::Fd;

// Up to `limit` bytes from the start of the file; none when it cannot be
// opened or read, or is no regular file: a FIFO would hold the receipt until
// someone opened its other end, and a link would print whatever it points
// at. Either is replaced when the file is written anew. `whole` is false
// when the file holds more.
struct Read {
  Bytes bytes;
  bool whole = true;
};
std::optional<Read> read_file(const std::filesystem::path& path, std::size_t limit) {
  const auto fd = posix::open_regular(path);
  if (!fd) return std::nullopt;
  Read out;
  std::uint8_t chunk[65536];
  for (;;) {
    const std::size_t want = std::min(sizeof chunk, limit + 1 - out.bytes.size());
    const ssize_t got = ::read(fd->get(), chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    out.bytes.insert(out.bytes.end(), chunk, chunk + got);
    if (out.bytes.size() > limit) {
      out.bytes.resize(limit);
      out.whole = false;
      break;
    }
  }
  return out;
}

// Through a temporary file in the same folder, flushed before it takes the
// final name: a crash or a full disk leaves the old file or none, never a
// torn one that would be read back as a logo.
std::expected<void, PrintError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::string temporary = path.string() + ".XXXXXX";
  const Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // created 0600
  if (fd.get() < 0) return std::unexpected(io_error(errno));
  auto fail = [&](int error_number) {
    ::unlink(temporary.c_str());
    return std::unexpected(io_error(error_number));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return fail(errno);
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

// A raster this paper could print: a header claiming more is damage, and
// would make the raster encoder allocate for it.
std::optional<PackedBitmap> read_raster(const std::filesystem::path& path, PaperWidth paper) {
  const std::uint16_t max_width_bytes = paper == PaperWidth::Mm80 ? 72 : 48;
  const std::optional<Read> file = read_file(path, header_bytes + std::size_t{max_width_bytes} * max_logo_rows);
  if (!file || file->bytes.size() <= header_bytes) return std::nullopt;
  const Bytes& bytes = file->bytes;
  PackedBitmap raster;
  raster.width_bytes = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
  raster.height = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
  if (raster.width_bytes > max_width_bytes || raster.height > max_logo_rows) return std::nullopt;
  const std::size_t data_bytes = std::min(bytes.size() - header_bytes, std::size_t{raster.width_bytes} * raster.height);
  raster.data.assign(bytes.begin() + header_bytes, bytes.begin() + static_cast<std::ptrdiff_t>(header_bytes + data_bytes));
  return raster;
}

Bytes raster_file(const PackedBitmap& raster) {
  Bytes out{static_cast<std::uint8_t>(raster.width_bytes & 0xFF), static_cast<std::uint8_t>(raster.width_bytes >> 8),
            static_cast<std::uint8_t>(raster.height & 0xFF), static_cast<std::uint8_t>(raster.height >> 8)};
  out.insert(out.end(), raster.data.begin(), raster.data.end());
  return out;
}

std::expected<void, PrintError> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path path;
  for (const std::filesystem::path& part : dir) {
    path /= part;
    if (::mkdir(path.c_str(), 0700) == 0) continue;
    const int error_number = errno;
    std::error_code ignored;
    if (error_number == EEXIST && std::filesystem::is_directory(path, ignored)) continue;
    return std::unexpected(io_error(error_number == EEXIST ? ENOTDIR : error_number));
  }
  return {};
}

}  // namespace

std::expected<LogoCache, error::PrintError> LogoCache::create(const std::filesystem::path& data_dir,
                                                              LogoLimits limits) {
  std::filesystem::path dir = data_dir / "cache" / "logos";
  if (auto made = make_private_dirs(dir); !made) return std::unexpected(made.error());
  return LogoCache(std::move(dir), limits);
}

std::string LogoCache::raster_cache_key(std::string_view url, PaperWidth paper, LogoSize size) {
  std::string text(url);
  text += paper == PaperWidth::Mm80 ? "80mm" : "58mm";
  text += size_letter(size);
  text += "v3";
  return sha256_hex(text);
}

std::string LogoCache::source_key(std::string_view url) { return sha256_hex(url); }

std::expected<PackedBitmap, error::PrintError> LogoCache::process_image(std::span<const std::uint8_t> bytes,
                                                                        PaperWidth paper, LogoSize size) const {
  auto image = decode_image(bytes, limits_.max_image_pixels);
  if (!image) return std::unexpected(std::move(image.error()));
  if (image->width == 0 || image->height == 0) return pack_bits_msb({}, 0, 0);
  const Box box = box_for(paper, size);
  const double width = image->width;
  const double height = image->height;
  const double scale = std::min({box.width / width, box.height / height, 1.0});
  const auto target_width = static_cast<std::uint32_t>(std::max(1.0, std::round(width * scale)));
  const auto target_height = static_cast<std::uint32_t>(std::max(1.0, std::round(height * scale)));
  const RgbaImage fitted = resize_lanczos3(*image, target_width, target_height);
  const Bytes gray = rgba_to_grayscale(fitted.pixels);
  const Bytes dots = floyd_steinberg_dither(gray, target_width, target_height);
  return pack_bits_msb(dots, target_width, target_height);
}

std::expected<PackedBitmap, error::PrintError> LogoCache::load(const std::string& url, PaperWidth paper,
                                                               LogoSize size) const {
  const std::filesystem::path raster_path = dir_ / (raster_cache_key(url, paper, size) + ".bin");
  if (std::optional<PackedBitmap> cached = read_raster(raster_path, paper)) return std::move(*cached);

  const std::filesystem::path source_path = dir_ / (source_key(url) + ".orig");
  Bytes source;
  bool downloaded_now = false;
  std::optional<Read> stored = read_file(source_path, limits_.download.max_body_bytes);
  if (stored && stored->whole) {
    source = std::move(stored->bytes);
  } else {
    // A host that accepts and never answers would cost every receipt the
    // whole download timeout; its failure is answered from memory instead.
    if (auto failure = failed_->recent(url, FailedDownloads::Clock::now())) return std::unexpected(std::move(*failure));
    auto downloaded = http_get(url, limits_.download);
    if (!downloaded) {
      failed_->remember(url, downloaded.error(), FailedDownloads::Clock::now());
      return std::unexpected(std::move(downloaded.error()));
    }
    source = std::move(*downloaded);
    downloaded_now = true;
  }

  auto raster = process_image(source, paper, size);
  if (!raster) {
    // A source that does not decode (a download cut short, a page served in
    // its place) is not kept: kept, it would fail every receipt for good.
    // Remembered like a failed download, it is fetched again later and not
    // decoded on every receipt meanwhile.
    ::unlink(source_path.c_str());
    failed_->remember(url, raster.error(), FailedDownloads::Clock::now());
    return raster;
  }
  if (downloaded_now)
    if (auto written = write_file(source_path, source); !written) return std::unexpected(std::move(written.error()));
  // Not kept this time: the logo still prints, and is processed again next time.
  (void)write_file(raster_path, raster_file(*raster));
  return raster;
}

asio::awaitable<std::expected<PackedBitmap, error::PrintError>> LogoCache::get_or_process(runtime::Runtime& runtime,
                                                                                         std::string url,
                                                                                         PaperWidth paper,
                                                                                         LogoSize size) const {
  // Copied before the first suspension: the caller's object need not outlive
  // the download.
  // A named lambda and result: g++ 12 destroys a temporary lambda in a
  // co_await expression twice.
  auto work = [cache = *this, url = std::move(url), paper, size] { return cache.load(url, paper, size); };
  auto logo = co_await runtime.run_blocking(std::move(work));
  co_return logo;
}

}  // namespace brevol::printing
