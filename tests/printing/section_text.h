// Sections as short texts, so that layout tests compare whole documents in
// tables: a line is its alignment (L, R, C, E), its size, "b" when bold, a
// colon and its text; a Lines section is its lines in brackets, a TwoCol
// "cols" and its two lines, a Separator "---" and a Feed "feed".
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "printing/document.h"

namespace brevol::printing::section_text {

inline std::string line(const TextLine& text) {
  constexpr char aligns[] = {'L', 'R', 'C', 'E'};
  return fmt::format("[{}{}{}:{}]", aligns[static_cast<int>(text.align)], text.size, text.bold ? "b" : "", text.text);
}

inline std::string of(const Section& section) {
  if (const auto* lines = std::get_if<Lines>(&section)) {
    std::string out;
    for (const TextLine& text : lines->lines) out += line(text);
    return out;
  }
  if (const auto* cols = std::get_if<TwoCol>(&section)) return "cols" + line(cols->left) + line(cols->right);
  if (std::holds_alternative<Separator>(section)) return "---";
  return "feed";
}

inline std::vector<std::string> of(const std::vector<Section>& sections) {
  std::vector<std::string> out;
  for (const Section& section : sections) out.push_back(of(section));
  return out;
}

}  // namespace brevol::printing::section_text
