// Text-mode ESC/POS streams: a builder that starts with ESC @ and appends the
// few pieces the till prints in text mode (two-column lines, separators, the
// cash-drawer pulse, CODE128 barcodes). Callers add their own commands
// (alignment, emphasis, feeds, the cut) straight to its buffer. Also the code
// block printed under a label (label_code).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "printing/label.h"
#include "printing/types.h"

namespace brevol::printing {

// The mode byte of ESC p: which connector pin the pulse goes to. These are
// the only values the command defines; any other byte would leave the pulse
// times to be printed as text.
enum class DrawerKickPin : std::uint8_t {
  Pin2 = 0x00,  // the drawer kick's usual pin
  Pin5 = 0x01,
};

class EscPosBuilder {
 public:
  // 32 text columns for 58 mm paper, 48 for 80 mm.
  explicit EscPosBuilder(PaperWidth paper);

  // Left text flush left, right text flush right, then LF. Widths count
  // bytes; the right text is never shortened, the left one is cut on a
  // character boundary to leave at least one blank.
  EscPosBuilder& two_column(std::string_view left, std::string_view right);
  // A line of dashes across the width, then LF.
  EscPosBuilder& separator();
  // ESC p: a 50 ms pulse on `pin`, then 500 ms off.
  EscPosBuilder& cash_drawer(DrawerKickPin pin);
  // CODE128 in code set B, height 50, module width 2, text below. Only
  // printable ASCII is kept and the data is cut at 255 bytes, never between
  // the two braces that stand for one; nothing follows.
  EscPosBuilder& barcode_code128(std::string_view data);

  std::size_t width() const { return width_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  void append(std::string_view text);

  std::vector<std::uint8_t> bytes_;
  std::size_t width_;
};

// ESC @, centred, then the label's code with the white space around it
// removed: as a CODE128 barcode when every byte is printable ASCII, else as a
// line of text. Control bytes (0x00–0x1F, 0x7F) of that text are left out so
// that product data cannot smuggle printer commands. No code, or a blank
// one, gives just ESC @ and the centring.
std::vector<std::uint8_t> label_code(const LabelPayload& label, PaperWidth paper);

}  // namespace brevol::printing
