/*
 * Scans UTF-8 text one character at a time and returns Right at the first right-to-left character,
 * or Left once the end is reached.
 */
#include "printing/rtl_align.h"

#include <cstdint>

#include <unicode/utf8.h>

namespace brevol::printing {
namespace {

bool right_to_left(UChar32 c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

}  // namespace

LineAlign rtl_align(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);  // an ill-formed sequence gives a negative c
    // A negative c from ill-formed bytes falls outside every range, so bad sequences are skipped
    // and scanning continues.
    if (right_to_left(c)) return LineAlign::Right;
  }
  return LineAlign::Left;
}

}  // namespace brevol::printing
