/*
 * Serves the embedded Brotli-compressed files by path. serve strips leading slashes, looks the
 * path up with find, tries fallback names when it is absent, then decompresses the file found. The
 * MIME type comes from that file's extension.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

#include "support/log.h"

namespace brevol::shell {

namespace {
constexpr std::string_view entry_page = "index.html";
constexpr std::string_view log_target = "brevol_pos_lib::shell::assets";
}  // namespace

const Asset* Assets::find(std::string_view path) const {
  // A linear search in table order; the first entry with an equal path wins.
  auto found = std::ranges::find(files_, path, &Asset::path);
  return found == files_.end() ? nullptr : &*found;
}

std::optional<ServedAsset> Assets::serve(std::string_view request_path) const {
  std::string path(request_path);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Both "" and "/" serve the entry page.
  if (path.empty()) path = entry_page;

  const Asset* asset = find(path);
  if (asset == nullptr) {
    std::string base = path;
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (const std::string& candidate : {base + ".html", base + "/index.html", std::string(entry_page)}) {
      log::info(log_target, "Asset `{}` not found; fallback to {}", path, candidate);
      path = candidate;
      if ((asset = find(path)) != nullptr) break;
    }
  }
  // This is reached only when even the entry page is absent.
  if (asset == nullptr) return std::nullopt;
  auto body = brotli_decompress(asset->brotli);
  if (!body) {
    log::error(log_target, "the embedded file {} cannot be decompressed", asset->path);
    return std::nullopt;
  }
  // The type comes from the file served, so a route that fell back to index.html is sent as
  // text/html.
  return ServedAsset{std::string(asset->path), mime_type_for(asset->path), std::move(*body)};
}

std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".webmanifest", "application/manifest+json"},
      {".map", "application/json"},
      {".txt", "text/plain"},
  }};
  // The first suffix in table order decides. Matching is case-sensitive, so "logo.PNG" gets
  // application/octet-stream.
  for (const auto& [extension, type] : types)
    if (path.ends_with(extension)) return std::string(type);
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  // The loop starts as though more output were needed, so it runs at least once. It repeats while
  // the decoder fills the 64 KiB buffer; any other result, such as truncated input, ends it.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::array<std::uint8_t, 64 * 1024> buffer;
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appends only what this call wrote: the buffer size minus the space left.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  // The decoder is freed on both paths before the result is checked. Anything other than success
  // discards the partial output.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace brevol::shell

