// Where a kitchen-ticket or report line goes: against the right edge when it
// holds a character of a right-to-left script, else against the left.
#pragma once

#include <string_view>

#include "printing/document.h"

namespace brevol::printing {

// Right when some character lies in U+0590–U+08FF, U+FB1D–U+FDFF or
// U+FE70–U+FEFF (Hebrew, Arabic, Syriac, Thaana, N'Ko and their presentation
// forms); Left otherwise, an empty text included.
LineAlign rtl_align(std::string_view text);

}  // namespace brevol::printing
