#include "offline_unlock/crypto.h"

#include <climits>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace brevol::pin {

namespace {

// The queue holds the reason of the failure just seen; it is cleared so a
// later failure on this thread does not report a stale one.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

}  // namespace

Result<DerivedKey> derive(std::string_view pin, std::span<const std::uint8_t> salt, std::uint32_t iterations) {
  const std::uint32_t rounds = iterations == 0 ? 1 : iterations;
  // OpenSSL takes int lengths and counts; a wider value would wrap.
  if (rounds > INT_MAX || pin.size() > INT_MAX || salt.size() > INT_MAX)
    return std::unexpected(Error(fmt::format("key derivation refused {} iterations", iterations)));
  DerivedKey key;
  if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(rounds), EVP_sha256(), static_cast<int>(key.get().size()),
                        key.get().data()) != 1)
    return std::unexpected(Error("key derivation failed: " + openssl_reason()));
  return key;
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (count > INT_MAX || RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
    return std::unexpected(Error("random source failed: " + openssl_reason()));
  return bytes;
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brevol::pin
