/*
 * Encodes bytes as padded Base64 and decodes it strictly, so each byte string has exactly one
 * accepted text. Both directions work from the same alphabet: the encoder indexes it directly, and
 * the decoder uses a 256-entry table built from it at compile time, so the two cannot disagree on
 * a character.
 */
#include "offline_unlock/base64.h"

#include <array>

namespace brevol::pin {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t not_in_alphabet = 0xFF;

// Every byte value starts as not_in_alphabet and each of the 64 characters gets its index, so one
// lookup gives both the sextet and whether the character is allowed; "=" stays unmarked.
constexpr std::array<std::uint8_t, 256> decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(not_in_alphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr std::array<std::uint8_t, 256> sextets = decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Each started group of three bytes becomes four characters: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Packs up to three bytes big-endian into 24 bits, with missing bytes as zero; with one byte
    // left only the top two sextets carry data, so two characters and "==" are written.
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
    out += alphabet[(group >> 18) & 0x3F];
    out += alphabet[(group >> 12) & 0x3F];
    out += left > 1 ? alphabet[(group >> 6) & 0x3F] : '=';
    out += left > 2 ? alphabet[group & 0x3F] : '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Padding is counted only at the end; the size check above leaves at least four characters here,
  // so text.size() - 2 is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be padded: a last group with two "=" has two data characters and
    // yields one byte.
    const std::size_t data_chars = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t value = 0;
      if (k < data_chars) {
        value = sextets[static_cast<unsigned char>(text[i + k])];
        if (value == not_in_alphabet) return std::nullopt;  // "=" inside the text lands here too
      }
      // Padded positions shift in zeros so the data sextets keep their place in the top bits of
      // the 24-bit group.
      group = (group << 6) | value;
    }
    // Two, three or four data characters yield one, two or three bytes.
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (data_chars > 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (data_chars > 3) out.push_back(static_cast<std::uint8_t>(group));
    // Bits of the last character that no byte uses must be zero, or two
    // texts would decode to the same bytes.
    if (data_chars == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    if (data_chars == 3 && (group & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace brevol::pin
