/*
 * Wraps the font bytes linked into the program under C names as read-only spans, each as long as
 * its matching size symbol says.
 */
#include "printing/builtin_fonts.h"

extern "C" {
extern const std::uint8_t brevol_font_regular[];
extern const std::uint64_t brevol_font_regular_size;
extern const std::uint8_t brevol_font_bold[];
extern const std::uint64_t brevol_font_bold_size;
}

namespace brevol::printing::builtin_fonts {

std::span<const std::uint8_t> regular() { return {brevol_font_regular, brevol_font_regular_size}; }
std::span<const std::uint8_t> bold() { return {brevol_font_bold, brevol_font_bold_size}; }

}  // namespace brevol::printing::builtin_fonts
