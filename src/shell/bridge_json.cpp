#include "shell/bridge_json.h"

#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace brevol::shell::bridge {

namespace {

enum ByteKind : std::uint8_t { plain, escaped, multibyte };

constexpr std::array<ByteKind, 256> byte_kinds = [] {
  std::array<ByteKind, 256> kinds{};
  for (int byte = 0; byte < 256; ++byte) {
    kinds[byte] = byte < 0x20 || byte == '"' || byte == '\\' ? escaped : byte >= 0x80 ? multibyte : plain;
  }
  return kinds;
}();

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `text`, or,
// negated, how many bytes of it form the longest start of one (at least
// one): those become a single U+FFFD and reading goes on after them, so a
// byte that cannot continue a sequence is read again as the start of the
// next, as the JSON library and browsers do.
int sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= text.size()) return -i;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < low || byte > high) return -i;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  constexpr char hex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, LineSeparators separators) {
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    // Runs of bytes that need nothing go in whole.
    std::size_t end = at;
    while (end < text.size() && byte_kinds[static_cast<unsigned char>(text[end])] == plain) ++end;
    out.append(text.data() + at, end - at);
    at = end;
    if (at == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte_kinds[byte] == escaped) {
      append_escape(out, byte);
      ++at;
      continue;
    }
    const int length = sequence_length(text.substr(at));
    if (length < 0) {
      out += replacement;
      at += static_cast<std::size_t>(-length);
      continue;
    }
    const std::string_view sequence = text.substr(at, static_cast<std::size_t>(length));
    if (separators == LineSeparators::escaped && sequence == "\u2028") {
      out += "\\u2028";
    } else if (separators == LineSeparators::escaped && sequence == "\u2029") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    at += sequence.size();
  }
  out += '"';
}

void append_json_integer(std::string& out, std::int64_t number) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, written.ptr);
}

void append_json_float(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // The JSON library's own shortest form, so a float reads as it always has
  // ("1.0" stays a float's text, never "1").
  char digits[64];
  char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, end);
}

}  // namespace brevol::shell::bridge
