// Comparing dot-separated version texts by their numeric pieces.
#pragma once

#include <string_view>

namespace brevol::safe_update {

// Whether a is below b. Each piece reads as an unsigned decimal (an optional
// leading "+"); a piece that is empty, holds anything else or overflows
// reads as 0. When one list is a prefix of the other, the shorter is below:
// 1.2 is below 1.2.0, 1.10 is above 1.9, 0.4.9-beta is below 0.4.9.
bool version_below(std::string_view a, std::string_view b);

}  // namespace brevol::safe_update
