// The logo cache against real files and a real loopback HTTP server: the fit
// into each logo box, the cache keys, the three decoders, the files it keeps,
// and every way a download can go wrong ending within its bounds.
#include "printing/logo_cache.h"
#include "printing/failed_downloads.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include "logo_images.h"
#include "logo_server.h"
#include "runtime/run_sync.h"
#include "testing/temp_dir.h"
#include "testing/stuck_open.h"
#include "testing/test_limit.h"

namespace brevol::printing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using error::PrintError;
using namespace std::chrono_literals;
using testing::png;
using testing::rgba;

struct JpegKind {
  int pixel_format = TJPF_RGBA;
  int subsampling = TJSAMP_444;
  int flags = 0;
};

// CMYK pixels are (c, m, y, k) with 255 for no ink, the way image editors
// store them in a JPEG; the encoder writes them as YCCK with an Adobe marker.
Bytes jpeg(int width, int height, const Bytes& pixels, JpegKind kind = {}) {
  tjhandle encoder = tjInitCompress();
  unsigned char* data = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(encoder, pixels.data(), width, 0, height, kind.pixel_format, &data, &size, kind.subsampling,
                        95, kind.flags),
            0)
      << tjGetErrorStr2(encoder);
  Bytes out(data, data + size);
  tjFree(data);
  tjDestroy(encoder);
  return out;
}

Bytes progressive_gray_jpeg(int width, int height, const Bytes& pixels) {
  return jpeg(width, height, pixels,
              {.pixel_format = TJPF_RGBA, .subsampling = TJSAMP_GRAY, .flags = TJFLAG_PROGRESSIVE});
}

// A progressive JPEG cut at the end of each scan: the first piece holds the
// headers and the first scan, each later one the tables and data of one more
// scan. The end-of-image marker is left out.
std::vector<Bytes> jpeg_scans(const Bytes& file) {
  std::vector<Bytes> scans;
  std::size_t start = 0;
  std::size_t at = 2;  // past the start-of-image marker
  while (at + 4 <= file.size() && file[at] == 0xFF && file[at + 1] != 0xD9) {
    const bool scan = file[at + 1] == 0xDA;
    at += 2 + static_cast<std::size_t>(file[at + 2] << 8 | file[at + 3]);
    if (!scan) continue;
    // The entropy-coded data runs to the next marker that is neither a
    // stuffed 0xFF nor a restart marker.
    while (at + 1 < file.size() && !(file[at] == 0xFF && file[at + 1] != 0 && (file[at + 1] & 0xF8) != 0xD0)) ++at;
    scans.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(start),
                       file.begin() + static_cast<std::ptrdiff_t>(at));
    start = at;
  }
  return scans;
}

// A grayscale progressive JPEG whose second scan (the first AC band) is
// asked again and again: each repeat is valid (a first pass at full
// precision may be sent again) and makes the decoder walk the whole image
// once more.
Bytes jpeg_with_repeated_scan(int repeats, int width = 64, int height = 32) {
  const std::vector<Bytes> scans = jpeg_scans(progressive_gray_jpeg(width, height, rgba(width, height)));
  EXPECT_GE(scans.size(), 2u);
  Bytes band = scans.at(1);
  // Its successive-approximation byte (high and low bit positions) is the
  // last of its scan header, just before the entropy data: at full precision
  // a repeat is no bogus progression.
  const std::uint8_t start_of_scan[] = {0xFF, 0xDA};
  const auto header = static_cast<std::size_t>(
      std::search(band.begin(), band.end(), std::begin(start_of_scan), std::end(start_of_scan)) - band.begin());
  band[header + 2 + static_cast<std::size_t>(band[header + 2] << 8 | band[header + 3]) - 1] = 0x00;
  Bytes out = scans.at(0);
  for (int i = 0; i <= repeats; ++i) out.insert(out.end(), band.begin(), band.end());
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// A black 200 × 100 JPEG cut at four fifths of its length.
Bytes cut_jpeg() {
  Bytes whole = jpeg(200, 100, rgba(200, 100, {0, 0, 0, 255}));
  whole.resize(whole.size() * 4 / 5);
  return whole;
}

// Stray bytes before the end-of-image marker, as many cameras and editors
// write them: the decoder warns ("Corrupt JPEG data: 5 extraneous bytes
// before marker 0xd9" for 11 after a baseline image, some being taken as
// padding of the last scan), and the image is whole.
Bytes with_stray_bytes_before_end(Bytes file, std::size_t count) {
  file.insert(file.end() - 2, count, 0x00);
  return file;
}

// Where a segment of a JPEG's headers begins: at the first `marker` after
// `from`, walking the segments (a table's bytes may look like a marker).
std::size_t segment_at(const Bytes& file, std::uint8_t marker, std::size_t from = 2) {
  std::size_t at = from;
  while (at + 4 <= file.size() && file[at + 1] != marker)
    at += 2 + static_cast<std::size_t>(file[at + 2] << 8 | file[at + 3]);
  EXPECT_LT(at + 4, file.size()) << "no marker 0x" << std::hex << int{marker};
  return at;
}

Bytes with_stray_bytes_before(Bytes file, std::uint8_t marker, std::size_t count) {
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(segment_at(file, marker)), count, 0x00);
  return file;
}

// A progressive JPEG made again from its scans (jpeg_scans), with damage:
// stray bytes after one scan, and one scan's entropy data cut to a quarter
// so that the next marker comes before the scan is complete.
struct ScanDamage {
  std::optional<std::size_t> stray_after;
  std::optional<std::size_t> shortened;
};
Bytes with_scan_damage(const Bytes& file, ScanDamage damage) {
  std::vector<Bytes> scans = jpeg_scans(file);
  if (damage.shortened) {
    Bytes& scan = scans.at(*damage.shortened);
    const std::size_t header = segment_at(scan, 0xDA, 0);
    const std::size_t data = header + 2 + static_cast<std::size_t>(scan[header + 2] << 8 | scan[header + 3]);
    scan.resize(data + (scan.size() - data) / 4);
  }
  if (damage.stray_after) scans.at(*damage.stray_after).insert(scans.at(*damage.stray_after).end(), 20, 0x00);
  Bytes out;
  for (const Bytes& scan : scans) out.insert(out.end(), scan.begin(), scan.end());
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

Bytes webp(int width, int height, const Bytes& pixels) {
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &data);
  Bytes out(data, data + size);
  WebPFree(data);
  return out;
}

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

bool ink(const PackedBitmap& bitmap, int x, int y) {
  return (bitmap.data[static_cast<std::size_t>(y) * bitmap.width_bytes + static_cast<std::size_t>(x / 8)] >>
          (7 - x % 8)) & 1;
}

LogoCache make_cache(const brevol_testing::TempDir& temp, LogoLimits limits = {}) {
  auto cache = LogoCache::create(temp.path(), limits);
  if (!cache) throw std::runtime_error(cache.error().display());
  return *cache;
}

TEST(LogoCache, FitsTheImageIntoTheSizesBoxWithoutEnlargingIt) {
  struct Case {
    int width;
    int height;
    PaperWidth paper;
    LogoSize size;
    std::uint16_t dots_wide;
    std::uint16_t rows;
  };
  const std::vector<Case> cases = {
      {1000, 500, PaperWidth::Mm80, LogoSize::Medium, 240, 120},  // scale 0.24
      {100, 50, PaperWidth::Mm80, LogoSize::Small, 100, 50},      // never enlarged
      {100, 50, PaperWidth::Mm58, LogoSize::Large, 100, 50},
      {2000, 100, PaperWidth::Mm58, LogoSize::Small, 192, 10},    // 9.6 rounds to 10
      {3000, 1, PaperWidth::Mm80, LogoSize::Small, 288, 1},       // at least one row
      {800, 800, PaperWidth::Mm80, LogoSize::Large, 160, 160},
      {2500, 50, PaperWidth::Mm80, LogoSize::Large, 460, 9},      // 9.2
      {2500, 50, PaperWidth::Mm58, LogoSize::Medium, 249, 5},     // 4.98
  };
  brevol_testing::TempDir temp;
  const LogoCache cache = make_cache(temp);
  for (const Case& c : cases) {
    auto raster = cache.process_image(png(c.width, c.height), c.paper, c.size);
    ASSERT_TRUE(raster.has_value()) << raster.error().display();
    EXPECT_EQ(raster->width_bytes, (c.dots_wide + 7) / 8) << c.width << "x" << c.height;
    EXPECT_EQ(raster->height, c.rows) << c.width << "x" << c.height;
    EXPECT_EQ(raster->data.size(), std::size_t{raster->width_bytes} * raster->height);
  }
}

TEST(LogoCache, DecodesPngJpegAndWebpAndRefusesTheRest) {
  // A black square in the middle of white.
  auto square = [](int x, int y, int w, int h) { return x >= w / 4 && x < 3 * w / 4 && y >= h / 4 && y < 3 * h / 4; };
  const Bytes pixels = rgba(64, 32, {255, 255, 255, 255}, square);
  brevol_testing::TempDir temp;
  const LogoCache cache = make_cache(temp);
  // The same square in ink: black is full key ink, white no ink at all.
  Bytes ink_pixels;
  for (std::size_t i = 0; i < pixels.size(); i += 4)
    ink_pixels.insert(ink_pixels.end(), {255, 255, 255, static_cast<std::uint8_t>(pixels[i] == 0 ? 0 : 255)});
  const JpegKind cmyk{.pixel_format = TJPF_CMYK, .subsampling = TJSAMP_444, .flags = 0};
  for (const auto& [name, bytes] : {std::pair{"PNG", png(64, 32, pixels)}, std::pair{"JPEG", jpeg(64, 32, pixels)},
                                    std::pair{"progressive JPEG", progressive_gray_jpeg(64, 32, pixels)},
                                    std::pair{"CMYK JPEG", jpeg(64, 32, ink_pixels, cmyk)},
                                    std::pair{"JPEG with stray bytes before its end",
                                              with_stray_bytes_before_end(jpeg(64, 32, pixels), 11)},
                                    std::pair{"progressive JPEG with stray bytes before its end",
                                              with_stray_bytes_before_end(progressive_gray_jpeg(64, 32, pixels), 11)},
                                    std::pair{"WebP", webp(64, 32, pixels)}}) {
    auto raster = cache.process_image(bytes, PaperWidth::Mm58, LogoSize::Small);
    ASSERT_TRUE(raster.has_value()) << name << ": " << raster.error().display();
    EXPECT_EQ(raster->width_bytes, 8) << name;
    EXPECT_EQ(raster->height, 32) << name;
    EXPECT_TRUE(ink(*raster, 32, 16)) << name;
    EXPECT_FALSE(ink(*raster, 2, 2)) << name;
  }
  const Bytes png_bytes = png(64, 32, pixels);
  const Bytes progressive = progressive_gray_jpeg(64, 32, pixels);
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'}},
      {"BMP", {'B', 'M', 30, 0, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0}},
      {"HTML", {'<', 'h', 't', 'm', 'l', '>'}},
      {"empty", {}},
      {"PNG cut short", Bytes(png_bytes.begin(), png_bytes.begin() + 40)},
      {"JPEG header only", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}},
      // The decoder only warns about both; kept, the first would print half
      // grey for good and the second would keep the decoder busy for as
      // long as its repeats last.
      {"JPEG cut short", cut_jpeg()},
      {"progressive JPEG cut short", Bytes(progressive.begin(), progressive.begin() + progressive.size() * 3 / 5)},
      {"JPEG repeating a scan 1,000 times", jpeg_with_repeated_scan(1000)},
      {"WebP header only", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}},
  };
  for (const auto& [name, bytes] : refused) {
    auto raster = cache.process_image(bytes, PaperWidth::Mm80, LogoSize::Medium);
    ASSERT_FALSE(raster.has_value()) << name;
    EXPECT_EQ(raster.error().kind(), PrintError::Kind::Image) << name;
    EXPECT_TRUE(raster.error().display().starts_with("Image processing error: ")) << raster.error().display();
  }
}

// Every scan of a JPEG walks the whole image: a large one that repeats its
// scans is refused from its markers, before any of that work.
TEST(LogoCache, RefusesAJpegWhoseScansAddUpToTooMuchWorkBeforeDecodingIt) {
  brevol_testing::TempDir temp;
  const LogoCache cache = make_cache(temp);
  auto raster = cache.process_image(jpeg_with_repeated_scan(2090, 5000, 5000), PaperWidth::Mm80, LogoSize::Large);
  ASSERT_FALSE(raster.has_value());
  EXPECT_EQ(raster.error().display(),
            "Image processing error: JPEG: 2092 scans of 5000 x 5000 pixels are more work than allowed");
}

TEST(LogoCache, ATransparentBackgroundPrintsWhite) {
  // Transparent black around an opaque black disc-like square.
  auto centre = [](int x, int y, int w, int h) { return x >= w / 3 && x < 2 * w / 3 && y >= h / 3 && y < 2 * h / 3; };
  brevol_testing::TempDir temp;
  const LogoCache cache = make_cache(temp);
  auto raster = cache.process_image(png(300, 300, rgba(300, 300, {0, 0, 0, 0}, centre)), PaperWidth::Mm80,
                                    LogoSize::Medium);
  ASSERT_TRUE(raster.has_value()) << raster.error().display();
  ASSERT_EQ(raster->height, 120);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 120; ++x) {
      const bool inside = x >= 44 && x < 76 && y >= 44 && y < 76;
      const bool outside = x < 36 || x >= 84 || y < 36 || y >= 84;
      if (inside) EXPECT_TRUE(ink(*raster, x, y)) << x << "," << y;
      if (outside) EXPECT_FALSE(ink(*raster, x, y)) << x << "," << y;
    }
}

TEST(LogoCache, RefusesAnImageLargerThanThePixelCapBeforeDecodingIt) {
  brevol_testing::TempDir temp;
  const LogoCache cache = make_cache(temp, LogoLimits{.max_image_pixels = 4'999});
  auto raster = cache.process_image(png(100, 50), PaperWidth::Mm80, LogoSize::Small);
  ASSERT_FALSE(raster.has_value());
  EXPECT_EQ(raster.error().display(),
            "Image processing error: image of 100 x 50 pixels is larger than the 4999 pixels allowed");
}

TEST(LogoCache, KeysAreSha256OfTheAddressPaperSizeAndVersion) {
  const std::string url = "https://shop.example/logo.png";
  EXPECT_EQ(LogoCache::raster_cache_key(url, PaperWidth::Mm80, LogoSize::Medium),
            "9d3358e53c81565ac6e9d6ae479f80f28ff79bfdc35e1779d0d5bb78b3ba7969");  // …80mm m v3
  EXPECT_EQ(LogoCache::raster_cache_key(url, PaperWidth::Mm58, LogoSize::Small),
            "026021d64a590d15fadc1d1c416fd5ec48814db460c480a24c567f19b0e3e34a");  // …58mm s v3
  EXPECT_EQ(LogoCache::source_key(url), "f10bbd5e76845946befc8204ef2829e672fbe2a9d85523064048afa26099d0ec");
}

TEST(LogoCache, CreatesItsFolderPrivateOrSaysWhyNot) {
  brevol_testing::TempDir temp;
  auto cache = LogoCache::create(temp / "data");
  ASSERT_TRUE(cache.has_value()) << cache.error().display();
  EXPECT_EQ(cache->dir(), temp / "data" / "cache" / "logos");
  for (const auto& dir : {temp / "data", temp / "data" / "cache", temp / "data" / "cache" / "logos"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0) << dir;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_TRUE(LogoCache::create(temp / "data").has_value());  // already there

  write_bytes(temp / "file", {1});
  auto blocked = LogoCache::create(temp / "file");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().display(), "IO error: Not a directory");
}

TEST(FailedLogoDownloads, HoldAnAddressForTheirTimeThenLetItBeTriedAgain) {
  using Clock = FailedDownloads::Clock;
  const Clock::time_point start{};
  FailedDownloads failed(5min);
  failed.remember("http://a.example/logo.png", PrintError(PrintError::Kind::Network, "timed out"), start);
  struct Case {
    const char* url;
    Clock::duration after;
    bool held;
  };
  const Case cases[] = {
      {"http://a.example/logo.png", 0s, true},
      {"http://a.example/logo.png", 5min - 1s, true},
      {"http://a.example/logo.png", 5min, false},
      {"http://b.example/logo.png", 1s, false},
  };
  for (const Case& c : cases) {
    auto error = failed.recent(c.url, start + c.after);
    ASSERT_EQ(error.has_value(), c.held) << c.url << " after " << c.after.count();
    if (error) {
      EXPECT_EQ(error->display(), "Network error: timed out");
    }
  }
  // A page naming a new address for every receipt keeps only the latest.
  for (int i = 0; i < 1000; ++i)
    failed.remember("http://c.example/" + std::to_string(i), PrintError(PrintError::Kind::Network, "x"), start);
  EXPECT_TRUE(failed.recent("http://c.example/999", start).has_value());
  EXPECT_FALSE(failed.recent("http://c.example/0", start).has_value());
}

// get_or_process against the loopback server.
class LogoDownload : public ::testing::Test {
 protected:
  LogoDownload() : server_(served_.path()) {}

  std::expected<PackedBitmap, PrintError> get(const LogoCache& cache, const std::string& url,
                                              PaperWidth paper = PaperWidth::Mm80,
                                              LogoSize size = LogoSize::Medium) {
    return runtime::run_sync(runtime_, cache.get_or_process(runtime_, url, paper, size),
                             brevol_testing::test_limit(120s));
  }

  // Requests the server has had, this one not counted.
  int requests() {
    auto count = http_get(server_.url("/count"), {});
    return count ? std::stoi(std::string(count->begin(), count->end())) : -1;
  }

  std::filesystem::path bin(const LogoCache& cache, const std::string& url, PaperWidth paper, LogoSize size) {
    return cache.dir() / (LogoCache::raster_cache_key(url, paper, size) + ".bin");
  }
  std::filesystem::path orig(const LogoCache& cache, const std::string& url) {
    return cache.dir() / (LogoCache::source_key(url) + ".orig");
  }
  std::size_t files(const LogoCache& cache) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(cache.dir()), {}));
  }

  brevol_testing::TempDir served_;
  brevol_testing::TempDir data_;
  testing::LogoServer server_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(LogoDownload, DownloadsOnceAndKeepsTheSourceAndEachRaster) {
  const Bytes logo = png(1000, 500);
  write_bytes(served_ / "logo.png", logo);
  const LogoCache cache = make_cache(data_);
  const std::string url = server_.url("/logo.png");

  auto first = get(cache, url);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->width_bytes, 30);
  EXPECT_EQ(first->height, 120);
  EXPECT_EQ(read_bytes(orig(cache, url)), logo);
  const Bytes raster_file = read_bytes(bin(cache, url, PaperWidth::Mm80, LogoSize::Medium));
  ASSERT_EQ(raster_file.size(), 4u + 3600u);
  EXPECT_EQ(Bytes(raster_file.begin(), raster_file.begin() + 4), (Bytes{0x1E, 0x00, 0x78, 0x00}));
  EXPECT_EQ(Bytes(raster_file.begin() + 4, raster_file.end()), first->data);
  EXPECT_EQ(requests(), 1);

  // The raster is read back; another width or size is made from the source.
  auto again = get(cache, url);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  auto narrow = get(cache, url, PaperWidth::Mm58, LogoSize::Small);
  ASSERT_TRUE(narrow.has_value());
  EXPECT_EQ(narrow->width_bytes, 20);  // 160 dots
  EXPECT_EQ(narrow->height, 80);
  EXPECT_TRUE(std::filesystem::exists(bin(cache, url, PaperWidth::Mm58, LogoSize::Small)));
  EXPECT_EQ(requests(), 2);  // only the count before this one
  EXPECT_EQ(files(cache), 3u);  // no temporary file left behind
}

TEST_F(LogoDownload, ADamagedRasterCountsAsMissingAndIsRebuilt) {
  write_bytes(served_ / "logo.png", png(500, 250));  // 240 x 120 dots at 80 mm, medium
  const LogoCache cache = make_cache(data_);
  const std::string url = server_.url("/logo.png");
  auto fresh = get(cache, url);
  ASSERT_TRUE(fresh.has_value());
  const std::filesystem::path path = bin(cache, url, PaperWidth::Mm80, LogoSize::Medium);
  const Bytes good = read_bytes(path);

  const std::vector<std::pair<const char*, Bytes>> damaged = {
      {"empty", {}},
      {"header only", {0x1E, 0x00, 0x78, 0x00}},
      {"three bytes", {0x1E, 0x00, 0x78}},
      {"73 bytes a row on 80 mm paper", {73, 0x00, 0x01, 0x00, 0xFF}},
      {"161 rows", {0x1E, 0x00, 161, 0x00, 0xFF}},
      {"a header claiming 65535 x 65535", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& [name, bytes] : damaged) {
    write_bytes(path, bytes);
    auto logo = get(cache, url);
    ASSERT_TRUE(logo.has_value()) << name;
    EXPECT_EQ(*logo, *fresh) << name;
    EXPECT_EQ(read_bytes(path), good) << name;
  }
  // A short raster within the limits is taken as it is: its missing rows print white.
  write_bytes(path, {0x1E, 0x00, 0x78, 0x00, 0xAB});
  auto short_raster = get(cache, url);
  ASSERT_TRUE(short_raster.has_value());
  EXPECT_EQ(*short_raster, (PackedBitmap{{0xAB}, 30, 120}));
  EXPECT_EQ(requests(), 1);  // every rebuild came from the source file
}

TEST_F(LogoDownload, EveryFailedDownloadEndsWithinItsBoundsAndStoresNothing) {
  LogoLimits limits;
  limits.download.connect_timeout = 2s;
  limits.download.total_timeout = 500ms;
  limits.download.max_body_bytes = 1'000'000;
  const LogoCache cache = make_cache(data_, limits);
  struct Case {
    std::string url;
    std::string error;  // the display text, or its start when `prefix`
    bool prefix;
  };
  const std::vector<Case> cases = {
      {server_.url("/hang"), "Network error: Operation timed out", true},
      {server_.url("/big?bytes=50000000"), "Network error: the response is larger than the 1000000 bytes allowed",
       false},
      {server_.url("/missing"), "Network error: HTTP status 404", false},
      {server_.url("/short?bytes=10000"), "Network error: transfer closed with 4000 bytes remaining to read", false},
      {server_.url("/to-file"), "Network error: Protocol \"file\" not supported", true},
      {server_.url("/loop"), "Network error: Maximum (10) redirects followed", false},
      {"file:///etc/hostname", "Network error: Protocol \"file\" not supported", true},
      {"not an address", "Network error: ", true},
      {"http://127.0.0.1:1/logo.png", "Network error: Failed to connect", true},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto logo = get(cache, c.url);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(logo.has_value()) << c.url;
    EXPECT_EQ(logo.error().kind(), PrintError::Kind::Network) << c.url;
    if (c.prefix)
      EXPECT_TRUE(logo.error().display().starts_with(c.error)) << c.url << ": " << logo.error().display();
    else
      EXPECT_EQ(logo.error().display(), c.error) << c.url;
    // The total timeout bounds every case; the margin is for a loaded machine.
    EXPECT_LT(took, brevol_testing::test_limit(60s)) << c.url;
    EXPECT_EQ(files(cache), 0u) << c.url;
  }
}

// Something other than a regular file at a cache file's name counts as not
// cached and is replaced by the file made anew, never waited on or followed:
// a FIFO would hold the receipt (and with it the quit) until someone opened
// its other end, and a link would print whatever it points at.
TEST_F(LogoDownload, ACacheFileThatIsNoRegularFileIsMadeAnewNotWaitedOnOrFollowed) {
  const Bytes logo = png(500, 250);
  write_bytes(served_ / "logo.png", logo);
  const std::string url = server_.url("/logo.png");
  enum class At { raster, source };
  enum class Thing { fifo, link };
  const struct {
    const char* shape;
    At at;
    Thing thing;
    Bytes elsewhere;  // what a link points at: another logo's file
  } cases[] = {
      {"a link at the raster to another raster", At::raster, Thing::link, {0x01, 0x00, 0x01, 0x00, 0xFF}},
      {"a link at the source to another image", At::source, Thing::link, png(100, 50)},
      {"a FIFO at the raster", At::raster, Thing::fifo, {}},
      {"a FIFO at the source", At::source, Thing::fifo, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    brevol_testing::TempDir data;
    brevol_testing::TempDir outside;
    const LogoCache cache = make_cache(data);
    const std::filesystem::path raster_path = bin(cache, url, PaperWidth::Mm80, LogoSize::Medium);
    const std::filesystem::path planted = c.at == At::raster ? raster_path : orig(cache, url);
    if (c.thing == Thing::fifo) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    } else {
      write_bytes(outside / "elsewhere", c.elsewhere);
      std::filesystem::create_symlink(outside / "elsewhere", planted);
    }
    const int before = requests();

    // A cache that opened the FIFO blocking would wait for a writer.
    auto getting = asio::co_spawn(runtime_.executor(),
                                  cache.get_or_process(runtime_, url, PaperWidth::Mm80, LogoSize::Medium),
                                  asio::use_future);
    if (!brevol_testing::ready_or_freed(getting, planted, 120s)) continue;
    auto answered = getting.get();
    ASSERT_TRUE(answered.has_value()) << answered.error().display();
    EXPECT_EQ(*answered, *cache.process_image(logo, PaperWidth::Mm80, LogoSize::Medium));
    EXPECT_EQ(requests(), before + 2);  // the image fetched again, and the count's own request
    bool all_regular = true;
    for (const auto& kept : {raster_path, orig(cache, url)}) {
      const bool regular = std::filesystem::symlink_status(kept).type() == std::filesystem::file_type::regular;
      EXPECT_TRUE(regular) << kept;
      all_regular = all_regular && regular;
    }
    if (!all_regular) continue;  // reading a FIFO left in place would wait for ever
    EXPECT_EQ(read_bytes(orig(cache, url)), logo);
    if (c.thing == Thing::link) EXPECT_EQ(read_bytes(outside / "elsewhere"), c.elsewhere);
  }
}

// A source that does not decode (a download cut short with no length to
// tell, a page served in the image's place, a cut file an earlier run kept)
// is not kept, and its address is held like a failed download: the receipts
// meanwhile ask nobody and decode nothing, and once the hold passes the
// address is fetched again and the mended logo prints.
TEST_F(LogoDownload, AnUndecodableLogoIsDroppedAndFetchedAgainAfterItsHold) {
  LogoLimits limits;
  limits.retry_failed_download_after = 1s;
  const LogoCache cache = make_cache(data_, limits);
  const Bytes whole = jpeg(200, 100, rgba(200, 100, {0, 0, 0, 255}));
  const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 6 / 10));
  struct Case {
    const char* name;
    Bytes served;  // at first
    std::optional<Bytes> kept;  // a source file left by an earlier run
  };
  const std::vector<Case> cases = {
      {"cut.jpg", cut, std::nullopt},
      {"logo.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'}, std::nullopt},
      {"kept.jpg", whole, cut},
  };
  for (const Case& c : cases) {
    write_bytes(served_ / c.name, c.served);
    const std::string url = server_.url(std::string("/") + c.name);
    if (c.kept) write_bytes(orig(cache, url), *c.kept);
    const int before = requests();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto logo = get(cache, url);
      ASSERT_FALSE(logo.has_value()) << c.name;
      EXPECT_EQ(logo.error().kind(), PrintError::Kind::Image) << c.name;
    }
    EXPECT_EQ(files(cache), 0u) << c.name;
    // The count's own request, and one download at most.
    EXPECT_EQ(requests(), before + (c.kept ? 1 : 2)) << c.name;

    write_bytes(served_ / c.name, whole);
    std::expected<PackedBitmap, PrintError> mended = std::unexpected(PrintError::timeout());
    for (auto until = std::chrono::steady_clock::now() + brevol_testing::test_limit(120s); !mended && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms))
      mended = get(cache, url);
    ASSERT_TRUE(mended.has_value()) << c.name << ": " << mended.error().display();
    EXPECT_EQ(read_bytes(orig(cache, url)), whole) << c.name;
    EXPECT_TRUE(std::filesystem::exists(bin(cache, url, PaperWidth::Mm80, LogoSize::Medium))) << c.name;
    std::filesystem::remove_all(cache.dir());
    std::filesystem::create_directories(cache.dir());
  }
}

// Bytes left over before a marker, in the headers or between scans, cost
// the image nothing and image viewers show it whole; any other warning of
// the decoder is damage, even when such leftovers came first, and the logo is
// refused as a cut-short one is: nothing kept, the address held. Each file
// comes without a length, so a cut one arrives as if whole.
TEST_F(LogoDownload, AJpegWithStrayBytesPrintsOnlyWhenNothingElseIsWrongWithIt) {
  const LogoCache cache = make_cache(data_);
  auto pattern = [](int x, int y, int, int) { return (x / 7 + y / 5) % 3 == 0 || (x > 60 && x < 140 && y > 20); };
  const Bytes pixels = rgba(200, 100, {255, 255, 255, 255}, pattern);
  const Bytes progressive = progressive_gray_jpeg(200, 100, pixels);
  const Bytes baseline = jpeg(200, 100, pixels);
  const std::size_t last_scan = jpeg_scans(progressive).size() - 1;
  const Bytes stray_after_first_scan = with_scan_damage(progressive, {.stray_after = 0});
  const std::string cut_short = "Image processing error: JPEG: Premature end of JPEG file";
  const std::string damaged = "Image processing error: JPEG: Corrupt JPEG data: premature end of data segment";
  struct Case {
    const char* name;
    Bytes served;
    Bytes clean;          // the same image without its flaws
    std::string refusal;  // the error's text; empty: it prints as the clean file does
  };
  const std::vector<Case> cases = {
      {"clean.jpg", progressive, progressive, ""},
      {"stray-after-first-scan.jpg", stray_after_first_scan, progressive, ""},
      {"stray-after-first-scan-cut.jpg",
       Bytes(stray_after_first_scan.begin(),
             stray_after_first_scan.begin() + static_cast<std::ptrdiff_t>(stray_after_first_scan.size() * 6 / 10)),
       progressive, cut_short},
      {"stray-then-damaged.jpg", with_scan_damage(progressive, {.stray_after = 0, .shortened = last_scan}), progressive,
       damaged},
      {"damaged-then-stray.jpg", with_scan_damage(progressive, {.stray_after = last_scan, .shortened = 1}),
       progressive, damaged},
      {"stray-before-dht.jpg", with_stray_bytes_before(baseline, 0xC4, 20), baseline, ""},
      {"stray-before-sos.jpg", with_stray_bytes_before(baseline, 0xDA, 20), baseline, ""},
  };
  for (const Case& c : cases) {
    write_bytes(served_ / c.name, c.served);
    const std::string url = server_.url(std::string("/unsized/") + c.name);
    const int before = requests();
    auto logo = get(cache, url);
    auto again = get(cache, url);
    // The count's own request, and one download whatever the outcome.
    EXPECT_EQ(requests(), before + 2) << c.name;
    if (c.refusal.empty()) {
      EXPECT_TRUE(logo.has_value()) << c.name << ": " << logo.error().display();
      if (!logo) continue;
      EXPECT_EQ(*logo, *cache.process_image(c.clean, PaperWidth::Mm80, LogoSize::Medium)) << c.name;
      EXPECT_EQ(again, logo) << c.name;
      EXPECT_EQ(read_bytes(orig(cache, url)), c.served) << c.name;
      EXPECT_TRUE(std::filesystem::exists(bin(cache, url, PaperWidth::Mm80, LogoSize::Medium))) << c.name;
      continue;
    }
    EXPECT_FALSE(logo.has_value()) << c.name << " printed";
    if (logo) continue;
    EXPECT_EQ(logo.error().display(), c.refusal) << c.name;
    EXPECT_EQ(again, logo) << c.name;
    EXPECT_TRUE(cache.download_failed_recently(url, FailedDownloads::Clock::now())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(orig(cache, url))) << c.name;
    EXPECT_FALSE(std::filesystem::exists(bin(cache, url, PaperWidth::Mm80, LogoSize::Medium))) << c.name;
  }
}

}  // namespace
}  // namespace brevol::printing
