// SHA-256 as the manifests write it: 64 lower-case hexadecimal digits. Files
// stream through one 1 MiB buffer, so memory does not grow with their size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "error.h"

struct evp_md_ctx_st;

namespace brevol_backup::copy {

inline constexpr std::size_t chunk_bytes = 1'048'576;

class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t length);
  // Ends the digest; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

struct SizeAndDigest {
  std::uint64_t size = 0;
  std::string sha256;
};

std::expected<SizeAndDigest, error::Error> hash_file(const std::filesystem::path& path);

}  // namespace brevol_backup::copy
