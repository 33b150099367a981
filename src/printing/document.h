// The vocabulary every receipt, kitchen ticket, report and label is composed
// in before it is drawn: styled lines of text (TextLine) grouped in sections.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brevol::printing {

enum class LineAlign {
  Left,
  Right,
  Center,
  End,  // right for a left-to-right paragraph, left for a right-to-left one
};

struct TextLine {
  std::string text;  // a line break starts a new paragraph of the same style
  float size = 0;    // in dots; each visual line is 1.4 × size high
  bool bold = false;
  LineAlign align = LineAlign::Left;
};

// Lines stacked one under the other, each across the full width.
struct Lines {
  std::vector<TextLine> lines;
};

// Two texts side by side; the left is always Left-aligned in the left column
// and the right always End-aligned in the right column, whatever they hold.
struct TwoCol {
  TextLine left;
  TextLine right;
};

// A dashed rule: 18 dots of advance.
struct Separator {};

// 8 dots of blank advance.
struct Feed {};

using Section = std::variant<Lines, TwoCol, Separator, Feed>;

// A two-column row whose texts share one size and weight.
inline Section two_col(std::string left, std::string right, bool bold, float size) {
  return TwoCol{{std::move(left), size, bold, LineAlign::Left}, {std::move(right), size, bold, LineAlign::End}};
}

}  // namespace brevol::printing
