// The embedded web application: files compressed with Brotli at build time,
// looked up by path and served from memory. A path that names no file falls
// back to "<path>.html", then "<path>/index.html", then the entry page, so the
// application's client-side routes ("/display") load the entry page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brevol::shell {

struct Asset {
  std::string_view path;  // without a leading '/': "index.html", "assets/app.js"
  std::span<const std::uint8_t> brotli;
};

struct ServedAsset {
  std::string path;  // the file actually served
  std::string mime_type;
  std::string body;  // decompressed
};

class Assets {
 public:
  explicit Assets(std::span<const Asset> files) : files_(files) {}

  // request_path is the decoded URL path ("/display", "" or "/").
  std::optional<ServedAsset> serve(std::string_view request_path) const;
  const Asset* find(std::string_view path) const;

 private:
  std::span<const Asset> files_;
};

std::string mime_type_for(std::string_view path);
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace brevol::shell
