/*
 * Verifies minisign signatures with OpenSSL's Ed25519 and BLAKE2b-512. parse_public_key turns a
 * Base64-wrapped public-key file into its key id and raw key, and verify checks a four-line
 * signature file against that key. verify first checks the file's signature, made over the data or
 * its digest as the algorithm tag says. It then checks the global signature over that signature
 * plus the trusted comment, and returns the comment's text only when both hold.
 */
#include "safe_update/minisign.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "offline_unlock/base64.h"

namespace brevol::safe_update::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t signature_size = 64;

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Lines split at "\n", a "\r" before it dropped; a final line break ends
// the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without a further newline the rest becomes the last line and the loop ends; "a\n" gives one
    // line, "a\n\nb" gives three with an empty middle.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

bool ed25519_holds(const PublicKey& key, std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> message) {
  const std::unique_ptr<EVP_PKEY, FreeKey> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  const std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  // Ed25519 in OpenSSL takes no digest and verifies the whole message in one EVP_DigestVerify
  // call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b_512(std::span<const std::byte> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size())
    return std::nullopt;
  return digest;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_of_file) {
  const auto file = pin::base64_decode(base64_of_file);
  if (!file) return std::unexpected("the updater's public key is not Base64");
  const std::string text(file->begin(), file->end());
  const auto lines = lines_of(text);
  // The decoded file must hold exactly two lines: the untrusted comment, then the Base64 key line.
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
    return std::unexpected("the updater's public key is not a minisign public-key file");
  const auto raw = pin::base64_decode(lines[1]);
  // The key line decodes to 42 bytes: the "Ed" tag, an 8-byte key id at offset 2, and the key
  // bytes from offset 10.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected("the updater's public key is not an Ed25519 minisign key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(raw->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view signature_file,
                                               std::span<const std::byte> data) {
  const auto lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix))
    return std::unexpected("the signature is not a minisign signature file");
  const auto line = pin::base64_decode(lines[1]);
  const auto global = pin::base64_decode(lines[3]);
  // The signature line must decode to 2 + 8 + 64 = 74 bytes (tag, key id, signature), and the
  // global line to the 64-byte signature alone.
  if (!line || line->size() != 2 + 8 + signature_size || !global || global->size() != signature_size)
    return std::unexpected("the signature is not a minisign signature file");

  const std::string_view algorithm(reinterpret_cast<const char*>(line->data()), 2);
  // "ED" means the signature covers the file's BLAKE2b-512 digest, while "Ed" means it covers the
  // bytes directly.
  if (algorithm != "ED" && algorithm != "Ed")
    return std::unexpected("the signature's algorithm is not supported");
  // The key id at offset 2 must match the public key's, so a different key is reported before any
  // Ed25519 check.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), line->begin() + 2))
    return std::unexpected("the signature was made with another key");
  const std::span<const std::uint8_t> signature(line->data() + 10, signature_size);

  bool file_signed = false;
  if (algorithm == "ED") {
    const auto digest = blake2b_512(data);
    file_signed = digest && ed25519_holds(key, signature, *digest);
  } else {
    file_signed = ed25519_holds(key, signature, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  }
  if (!file_signed) return std::unexpected("the signature does not match the downloaded file");

  // The global signature covers the file's signature followed by the trusted
  // comment's text.
  const std::string_view comment = lines[2].substr(trusted_prefix.size());
  std::vector<std::uint8_t> covered(signature.begin(), signature.end());
  covered.insert(covered.end(), comment.begin(), comment.end());
  if (!ed25519_holds(key, *global, covered)) return std::unexpected("the signature's trusted comment was altered");
  return std::string(comment);
}

}  // namespace brevol::safe_update::minisign
