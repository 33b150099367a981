#include "printing/escpos.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brevol::printing {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes initialise = {0x1B, 0x40};
const Bytes barcode_setup = {0x1D, 0x68, 0x32, 0x1D, 0x77, 0x02, 0x1D, 0x48, 0x02, 0x1D, 0x6B, 0x49};

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// What the builder appended after its opening ESC @.
Bytes appended(EscPosBuilder& builder) {
  Bytes all = std::move(builder).take();
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 2), initialise);
  return Bytes(all.begin() + 2, all.end());
}

TEST(EscPosBuilder, StartsWithInitialiseAndTheColumnsOfItsPaper) {
  EscPosBuilder narrow(PaperWidth::Mm58);
  EscPosBuilder wide(PaperWidth::Mm80);
  EXPECT_EQ(narrow.width(), 32u);
  EXPECT_EQ(wide.width(), 48u);
  EXPECT_EQ(std::move(narrow).take(), initialise);
}

TEST(EscPosBuilder, TwoColumnFillsTheLineAndNeverShortensTheRight) {
  struct Case {
    PaperWidth paper;
    std::string left;
    std::string right;
    std::string line;  // without its LF
  };
  const std::string right31(31, 'r');
  const std::string right40(40, 'r');
  const std::vector<Case> cases = {
      {PaperWidth::Mm58, "Paper Width:", "58mm (32 col)", "Paper Width:" + std::string(7, ' ') + "58mm (32 col)"},
      {PaperWidth::Mm80, "Paper Width:", "80mm (48 col)", "Paper Width:" + std::string(23, ' ') + "80mm (48 col)"},
      {PaperWidth::Mm58, "anything at all", right31, " " + right31},
      {PaperWidth::Mm58, "anything at all", right40, right40},
      {PaperWidth::Mm58, "", "", std::string(32, ' ')},
      // The limit is 21 bytes and falls on a character boundary.
      {PaperWidth::Mm58, std::string(21, 'a') + "\xC3\xA9", std::string(10, 'r'),
       std::string(21, 'a') + " " + std::string(10, 'r')},
      // Bytes 21 and 22 form one character: the left text is cut to 20 bytes.
      {PaperWidth::Mm58, std::string(20, 'a') + "\xC3\xA9", std::string(10, 'r'),
       std::string(20, 'a') + std::string(2, ' ') + std::string(10, 'r')},
  };
  for (const Case& c : cases) {
    EscPosBuilder builder(c.paper);
    builder.two_column(c.left, c.right);
    EXPECT_EQ(appended(builder), bytes_of(c.line + "\n")) << c.left << " | " << c.right;
  }
}

TEST(EscPosBuilder, SeparatorAndCashDrawer) {
  EscPosBuilder wide(PaperWidth::Mm80);
  wide.separator();
  EXPECT_EQ(appended(wide), bytes_of(std::string(48, '-') + "\n"));
  EscPosBuilder narrow(PaperWidth::Mm58);
  narrow.separator().cash_drawer(DrawerKickPin::Pin2);
  EXPECT_EQ(appended(narrow), concat({bytes_of(std::string(32, '-') + "\n"), {0x1B, 0x70, 0x00, 0x19, 0xFA}}));
  // The whole drawer kick as the drawer command sends it after the preamble;
  // the mode byte is one of the two the command defines.
  for (const auto& [pin, mode] : {std::pair{DrawerKickPin::Pin2, 0x00}, std::pair{DrawerKickPin::Pin5, 0x01}}) {
    EXPECT_EQ(EscPosBuilder(PaperWidth::Mm58).cash_drawer(pin).bytes(),
              (Bytes{0x1B, 0x40, 0x1B, 0x70, static_cast<std::uint8_t>(mode), 0x19, 0xFA}));
  }
}

TEST(EscPosBuilder, BarcodeCode128KeepsPrintableAsciiInCodeSetB) {
  struct Case {
    std::string data;
    Bytes body;  // length byte and data
  };
  std::string long_data(300, '7');
  Bytes long_body = {0xFF, 0x7B, 0x42};
  long_body.insert(long_body.end(), 253, '7');
  // A doubled brace that would straddle the 255-byte limit is left out
  // whole; one that ends exactly on it is kept.
  auto sevens_then_brace = [](std::size_t sevens, std::size_t length) {
    Bytes body = {static_cast<std::uint8_t>(length), 0x7B, 0x42};
    body.insert(body.end(), sevens, '7');
    body.resize(length + 1, 0x7B);
    return body;
  };
  const std::vector<Case> cases = {
      {"AB{C", {0x07, 0x7B, 0x42, 0x41, 0x42, 0x7B, 0x7B, 0x43}},
      {"", {0x02, 0x7B, 0x42}},
      {"\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A", {0x02, 0x7B, 0x42}},
      {"a\tb\x7F~ ", {0x06, 0x7B, 0x42, 'a', 'b', '~', ' '}},
      {long_data, long_body},
      {std::string(252, '7') + "{8", sevens_then_brace(252, 254)},
      {std::string(251, '7') + "{8", sevens_then_brace(251, 255)},
  };
  for (const Case& c : cases) {
    EscPosBuilder builder(PaperWidth::Mm80);
    builder.barcode_code128(c.data);
    EXPECT_EQ(appended(builder), concat({barcode_setup, c.body})) << c.data;
  }
}

TEST(LabelCode, BarcodeTextOrNothingUnderTheLabel) {
  const Bytes head = {0x1B, 0x40, 0x1B, 0x61, 0x01};
  auto barcode = [](std::string_view code) {
    Bytes out = barcode_setup;
    out.push_back(static_cast<std::uint8_t>(code.size() + 2));
    out.insert(out.end(), {0x7B, 0x42});
    out.insert(out.end(), code.begin(), code.end());
    return out;
  };
  struct Case {
    std::optional<std::string> code;
    Bytes after_head;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"", {}},
      {"   ", {}},
      {"\t\u00A0\u3000\u2028 \n", {}},  // Unicode white space only
      {" 6291041500213 ", barcode("6291041500213")},
      {"\u2003SKU-42\u00A0", barcode("SKU-42")},
      {"A{1", concat({barcode_setup, {0x06, 0x7B, 0x42, 'A', 0x7B, 0x7B, '1'}})},
      {"Za\u2019atar", bytes_of("Za\u2019atar\n")},
      {" \u0661\u0662\u0663\n", bytes_of("\u0661\u0662\u0663\n")},
      // Control bytes in product data never reach the printer: an embedded
      // initialise, cut or drawer kick loses its command bytes, and what
      // remains prints as harmless text.
      {"\u00E9\x1B\x40\x1D\x56\x42\x03x\x7F", bytes_of("\u00E9@VBx\n")},
      {std::string("\u00E9\x1Bp\x00\x19", 6), bytes_of("\u00E9p\n")},
      {"a\x10\x04\x01" "b", bytes_of("ab\n")},
      {std::string("\x01\x02\x00", 3), bytes_of("\n")},
  };
  for (const PaperWidth paper : {PaperWidth::Mm58, PaperWidth::Mm80}) {
    for (const Case& c : cases)
      EXPECT_EQ(label_code(LabelPayload{"Oil", c.code, "1.00"}, paper), concat({head, c.after_head}))
          << c.code.value_or("(none)");
  }
}

}  // namespace
}  // namespace brevol::printing
