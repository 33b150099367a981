// Checking minisign signatures with OpenSSL's Ed25519: the prehashed form
// ("ED", the signature covers the BLAKE2b-512 of the file) and the legacy
// form ("Ed", the signature covers the file itself). A file counts as signed
// only when the signature's key id is the trusted key's, the signature holds,
// and the trusted comment's global signature holds too, so neither the file
// nor its trusted comment can be swapped under a valid signature.
//
//   auto key = minisign::parse_public_key(base64_of_key_file);
//   auto trusted_comment = minisign::verify(*key, signature_file_text, archive);
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brevol::safe_update::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The standard Base64 of a whole public-key file: an "untrusted comment:"
// line, then the key line. Errors say what is wrong with it.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_of_file);

// The text of a ".minisig" file: untrusted comment, signature line, trusted
// comment, global signature. Answers the trusted comment's text (after
// "trusted comment: "), which the key holder signed together with the data;
// the error says why the data does not count as signed by the key.
std::expected<std::string, std::string> verify(const PublicKey& key, std::string_view signature_file,
                                               std::span<const std::byte> data);

}  // namespace brevol::safe_update::minisign
