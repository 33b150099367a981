// The built-in font family, compiled into the program: IBM Plex Sans Arabic
// ("Version 1.101"), regular and bold, as TrueType bytes.
#pragma once

#include <cstdint>
#include <span>

namespace brevol::printing::builtin_fonts {

std::span<const std::uint8_t> regular();
std::span<const std::uint8_t> bold();

}  // namespace brevol::printing::builtin_fonts
