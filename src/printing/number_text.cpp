#include "printing/number_text.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace brevol::printing {

std::string shortest_decimal(double value) {
  // The shortest digits that read back as the value come from the scientific
  // form ("-1.25e+02"); they are then written out positionally, padded with
  // zeros, so 1e23 gives a 1 and 23 zeros rather than the exact binary value.
  std::array<char, 32> buffer{};
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view text(buffer.data(), written.ptr);
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) return std::string(text);  // inf or nan

  std::string out;
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // The digits read d.ddd × 10^exponent: the point goes after exponent + 1 of them.
  const long point = std::strtol(text.data() + e + 1, nullptr, 10) + 1;
  const auto count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace brevol::printing
