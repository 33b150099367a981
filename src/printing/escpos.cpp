/*
 * Builds ESC/POS byte streams in one owned vector. The constructor writes ESC @ and fixes the
 * column count, and each builder call then appends to that buffer in call order. label_code drives
 * a builder: it trims the code and picks either a barcode or a filtered text line.
 */
#include "printing/escpos.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace brevol::printing {
namespace {

constexpr std::size_t reserved_bytes = 4096;
constexpr std::size_t max_barcode_data = 255;

// Without the Unicode white space at either end.
std::string_view trimmed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto start = static_cast<std::int32_t>(0);
  auto end = static_cast<std::int32_t>(text.size());
  while (start < end) {
    std::int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(bytes, next, end, c);
    // Malformed UTF-8 gives c < 0 and ends the trim, so an invalid byte at either end is kept
    // rather than skipped.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool printable_ascii(char c) { return c >= 0x20 && c <= 0x7E; }

// A byte of the form 10xxxxxx continues a UTF-8 character; both ends of the text count as
// boundaries.
bool is_char_boundary(std::string_view text, std::size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

// The column count is fixed here and used by every later two_column and separator call.
EscPosBuilder::EscPosBuilder(PaperWidth paper) : width_(paper == PaperWidth::Mm80 ? 48 : 32) {
  bytes_.reserve(reserved_bytes);
  bytes_.insert(bytes_.end(), {0x1B, 0x40});
}

void EscPosBuilder::append(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }

EscPosBuilder& EscPosBuilder::two_column(std::string_view left, std::string_view right) {
  // Example on 32 columns with right "12.50" (5 bytes): limit = 26, a 30-byte left is cut to at
  // most 26 bytes, and gap = 32 − 31 = 1. A right text of 32 bytes or more gives limit 0, an empty
  // left and no gap, so the line runs past the width.
  const std::size_t limit = width_ > right.size() + 1 ? width_ - right.size() - 1 : 0;
  if (left.size() > limit) {
    std::size_t cut = limit;
    while (!is_char_boundary(left, cut)) --cut;
    left = left.substr(0, cut);
  }
  const std::size_t used = right.size() + left.size();
  const std::size_t gap = width_ > used ? width_ - used : 0;
  append(left);
  bytes_.insert(bytes_.end(), gap, ' ');
  append(right);
  bytes_.push_back('\n');
  return *this;
}

EscPosBuilder& EscPosBuilder::separator() {
  bytes_.insert(bytes_.end(), width_, '-');
  bytes_.push_back('\n');
  return *this;
}

EscPosBuilder& EscPosBuilder::cash_drawer(DrawerKickPin pin) {
  bytes_.insert(bytes_.end(), {0x1B, 0x70, static_cast<std::uint8_t>(pin), 0x19, 0xFA});
  return *this;
}

EscPosBuilder& EscPosBuilder::barcode_code128(std::string_view data) {
  bytes_.insert(bytes_.end(), {0x1D, 0x68, 0x32, 0x1D, 0x77, 0x02, 0x1D, 0x48, 0x02, 0x1D, 0x6B, 0x49});
  std::string code = "{B";
  for (char c : data) {
    if (!printable_ascii(c)) continue;
    // A brace starts a code-set command, so a literal one is written twice;
    // the pair goes in whole or not at all, since a lone brace at the end
    // is an unfinished command and the printer drops the whole barcode.
    const std::size_t needed = c == '{' ? 2 : 1;
    if (code.size() + needed > max_barcode_data) break;
    code.append(needed, c);
  }
  // The length byte counts the leading "{B" too and never exceeds 255; for data "a{b" the code is
  // "{Ba{{b" and the byte is 6.
  bytes_.push_back(static_cast<std::uint8_t>(code.size()));
  append(code);
  return *this;
}

std::vector<std::uint8_t> label_code(const LabelPayload& label, PaperWidth paper) {
  EscPosBuilder builder(paper);
  // Centring is written before the early returns, so a label without a code still gets it.
  builder.bytes().insert(builder.bytes().end(), {0x1B, 0x61, 0x01});
  if (!label.code) return std::move(builder).take();
  const std::string_view code = trimmed(*label.code);
  if (code.empty()) return std::move(builder).take();
  // The test runs on the trimmed code, so surrounding spaces or non-ASCII white space never force
  // the text branch.
  if (std::ranges::all_of(code, printable_ascii)) {
    builder.barcode_code128(code);
  } else {
    auto& bytes = builder.bytes();
    // Bytes 0x80 and above pass, so UTF-8 text prints unchanged.
    for (char c : code)
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back('\n');
  }
  return std::move(builder).take();
}

}  // namespace brevol::printing
