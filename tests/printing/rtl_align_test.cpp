/*
 * Tests that rtl_align answers Right once any character of the line falls in the code-point ranges
 * 0x0590–0x08FF, 0xFB1D–0xFDFF or 0xFE70–0xFEFF, and Left otherwise, wherever that character
 * stands.
 */
#include "printing/rtl_align.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/utf8.h>

namespace brevol::printing {
namespace {

// Encodes one code point as UTF-8 into a four-byte buffer, then trims it to the length ICU wrote;
// 0x0590 gives two bytes and 0xFB1D three.
std::string utf8(char32_t c) {
  std::string out(4, '\0');
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(out.data()), length, static_cast<UChar32>(c));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

TEST(RtlAlign, RangeBoundsDecide) {
  struct Case {
    char32_t c;
    LineAlign align;
  };
  // Each range is checked at both of its ends and at the code point just outside each end.
  const std::vector<Case> cases = {
      {0x058F, LineAlign::Left}, {0x0590, LineAlign::Right}, {0x08FF, LineAlign::Right}, {0x0900, LineAlign::Left},
      {0xFB1C, LineAlign::Left}, {0xFB1D, LineAlign::Right}, {0xFDFF, LineAlign::Right}, {0xFE00, LineAlign::Left},
      {0xFE6F, LineAlign::Left}, {0xFE70, LineAlign::Right}, {0xFEFF, LineAlign::Right}, {0xFF00, LineAlign::Left},
  };
  for (const Case& c : cases) {
    // Alone, and late in an otherwise Latin line.
    EXPECT_EQ(rtl_align(utf8(c.c)), c.align) << std::hex << static_cast<std::uint32_t>(c.c);
    // The Latin prefix shows that a single character at the end still turns the whole line right.
    EXPECT_EQ(rtl_align("2 x Soup " + utf8(c.c)), c.align) << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

TEST(RtlAlign, OneRightToLeftCharacterAnywhereDecides) {
  struct Case {
    std::string text;
    LineAlign align;
  };
  const std::vector<Case> cases = {
      {"", LineAlign::Left},
      {"   Extra cheese 42", LineAlign::Left},
      {"   \u0628\u062F\u0648\u0646 \u0628\u0635\u0644", LineAlign::Right},  // "without onion"
      {"2 x Burger \u062D\u0627\u0631", LineAlign::Right},                   // one Arabic word at the end
      {"\u05E9\u05DC\u05D5\u05DD", LineAlign::Right},                        // Hebrew
      {"caf\u00E9 \u4E2D\u6587", LineAlign::Left},                           // other scripts stay left
  };
  for (const Case& c : cases) EXPECT_EQ(rtl_align(c.text), c.align) << c.text;
}

}  // namespace
}  // namespace brevol::printing
