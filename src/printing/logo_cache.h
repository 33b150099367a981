// The receipt logo, fitted to the paper and kept on disk: LogoCache owns the
// folder <data>/cache/logos, where "<raster key>.bin" holds a finished raster
// (width in bytes and height as little-endian 16-bit values, then the rows)
// and "<source key>.orig" the image exactly as downloaded. get_or_process
// answers from the raster if there is one, else processes the stored source
// image, else downloads it; nothing is ever expired, and only a source that
// does not decode is deleted.
//
//   auto cache = LogoCache::create(data_dir);
//   auto logo = co_await cache->get_or_process(runtime, url, PaperWidth::Mm80, LogoSize::Medium);
//
// Files are written under a temporary name, flushed and renamed, so a
// reader never sees half a file. Two calls for the same new logo may both
// download it; the last rename wins and both files stay whole. An address
// whose download failed, or whose image did not decode, is not asked again
// for a few minutes (LogoLimits): the calls meanwhile answer that failure at
// once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error/print_error.h"
#include "printing/bitmap.h"
#include "printing/failed_downloads.h"
#include "printing/http_get.h"
#include "printing/types.h"
#include "runtime/runtime.h"

namespace brevol::printing {

struct LogoLimits {
  DownloadLimits download;
  // A decoded logo larger than this is refused before it is decoded.
  std::uint64_t max_image_pixels = 25'000'000;
  // How long a failed download (or an image that did not decode) is
  // answered from memory before the address is tried again.
  FailedDownloads::Clock::duration retry_failed_download_after = std::chrono::minutes(5);
};

class LogoCache {
 public:
  // Creates the folder and any missing parents (0700); an Io error when that
  // fails.
  static std::expected<LogoCache, error::PrintError> create(const std::filesystem::path& data_dir,
                                                            LogoLimits limits = {});

  // SHA-256 in lower-case hex of the address, "80mm" or "58mm", the size's
  // letter (s, m, l) and "v3", with nothing between them.
  static std::string raster_cache_key(std::string_view url, PaperWidth paper, LogoSize size);
  // SHA-256 in lower-case hex of the address alone.
  static std::string source_key(std::string_view url);

  // Decodes PNG, JPEG or WebP, fits it into the size's box for the paper
  // (never enlarged), then grayscale over white, dithering and packing.
  std::expected<PackedBitmap, error::PrintError> process_image(std::span<const std::uint8_t> bytes, PaperWidth paper,
                                                               LogoSize size) const;

  // The logo for this paper and size: a Network, Io or Image error when it
  // cannot be had. The work (files, download, decoding) runs on the
  // runtime's blocking pool.
  asio::awaitable<std::expected<PackedBitmap, error::PrintError>> get_or_process(runtime::Runtime& runtime,
                                                                                std::string url, PaperWidth paper,
                                                                                LogoSize size) const;

  // Whether the address's download failed within the last few minutes, so
  // that get_or_process answers that failure without asking again.
  bool download_failed_recently(const std::string& url, FailedDownloads::Clock::time_point now) const {
    return failed_->recent(url, now).has_value();
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  LogoCache(std::filesystem::path dir, LogoLimits limits)
      : dir_(std::move(dir)), limits_(limits),
        failed_(std::make_shared<FailedDownloads>(limits.retry_failed_download_after)) {}
  std::expected<PackedBitmap, error::PrintError> load(const std::string& url, PaperWidth paper, LogoSize size) const;

  std::filesystem::path dir_;
  LogoLimits limits_;
  // Shared by the copies the work on the blocking pool makes.
  std::shared_ptr<FailedDownloads> failed_;
};

}  // namespace brevol::printing
