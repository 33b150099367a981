/*
 * Builds the label's single section: the name centred in bold at size 24, then the price, when
 * present, centred at size 40.
 */
#include "printing/label_layout.h"

namespace brevol::printing {

std::vector<Section> build_label_lines(const LabelPayload& label) {
  Lines lines{{{label.name, 24, true, LineAlign::Center}}};
  if (label.price) lines.lines.push_back({*label.price, 40, true, LineAlign::Center});
  std::vector<Section> out;
  out.push_back(std::move(lines));
  return out;
}

}  // namespace brevol::printing
