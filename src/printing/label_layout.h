// The label's text: the product's name and, when it has one, its price in
// large type. The code under it is label_code's (escpos.h).
#pragma once

#include <vector>

#include "printing/document.h"
#include "printing/label.h"

namespace brevol::printing {

// Exactly one Lines section. Cannot fail.
std::vector<Section> build_label_lines(const LabelPayload& label);

}  // namespace brevol::printing
