// What the verifier needs of OpenSSL: PBKDF2-HMAC-SHA256, salt from the
// operating system's random source, a comparison whose time does not depend
// on where two keys differ, and buffers that are wiped when they go.
// Every OpenSSL return value is checked; a failure is an Error with
// OpenSSL's own text.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

#include "offline_unlock/error.h"

namespace brevol::pin {

inline constexpr std::size_t salt_bytes = 16;
inline constexpr std::size_t hash_bytes = 32;

// Owns bytes that must not outlive their use (a PIN, a derived key): they are
// overwritten before the memory is given back.
template <class Bytes>
class Scrubbed {
 public:
  Scrubbed() = default;
  // Copies, then wipes the source: a moved-from short string keeps its
  // characters in place.
  explicit Scrubbed(Bytes&& source) : bytes_(source) { wipe(source); }
  Scrubbed(const Scrubbed&) = delete;
  Scrubbed& operator=(const Scrubbed&) = delete;
  Scrubbed(Scrubbed&& other) : bytes_(other.bytes_) { wipe(other.bytes_); }
  Scrubbed& operator=(Scrubbed&&) = delete;
  ~Scrubbed() { wipe(bytes_); }

  Bytes& get() { return bytes_; }
  const Bytes& get() const { return bytes_; }

 private:
  static void wipe(Bytes& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  Bytes bytes_{};
};

using DerivedKey = Scrubbed<std::array<std::uint8_t, hash_bytes>>;

// One 32-byte block of PBKDF2 with HMAC-SHA256. An iteration count of 0
// derives as 1, as RFC 8018 has no zero-round form.
Result<DerivedKey> derive(std::string_view pin, std::span<const std::uint8_t> salt, std::uint32_t iterations);

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

// Constant time in the contents; texts of different lengths are unequal.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace brevol::pin
