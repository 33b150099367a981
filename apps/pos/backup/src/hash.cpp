#include "hash.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "posix_file.h"

namespace brevol_backup::copy {

using error::io_err;

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

namespace {

// Fetched once: looking the algorithm up for every file costs a lock and a
// search per file of a tree of thousands. Kept for the life of the process.
const EVP_MD* sha256_algorithm() {
  static const EVP_MD* const fetched = [] {
    const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md != nullptr ? md : EVP_sha256();
  }();
  return fetched;
}

}  // namespace

// OpenSSL fails these calls only when it cannot allocate.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), sha256_algorithm(), nullptr) != 1) throw std::bad_alloc{};
}

void Sha256::update(const void* data, std::size_t length) {
  if (EVP_DigestUpdate(context_.get(), data, length) != 1) throw std::bad_alloc{};
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) throw std::bad_alloc{};
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0F];
  }
  return text;
}

std::expected<SizeAndDigest, error::Error> hash_file(const std::filesystem::path& path) {
  // A link, pipe or device put in a file's place must not be followed,
  // block the reader or stream for ever.
  auto fd = posix::open_regular(path);
  if (!fd) return std::unexpected(io_err("opening " + path.string())(fd.error()));
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunk_bytes);
  Sha256 sha;
  SizeAndDigest result;
  for (;;) {
    const ssize_t got = ::read(fd->get(), buffer.get(), chunk_bytes);
    if (got < 0) return std::unexpected(io_err("reading " + path.string())(posix::last_error()));
    if (got == 0) break;
    sha.update(buffer.get(), static_cast<std::size_t>(got));
    result.size += static_cast<std::uint64_t>(got);
  }
  result.sha256 = sha.hex_digest();
  return result;
}

}  // namespace brevol_backup::copy
