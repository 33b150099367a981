/*
 * Compares version texts by splitting them at dots into unsigned numbers, then comparing those
 * lists piece by piece from the left.
 */
#include "safe_update/version.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace brevol::safe_update {

namespace {

std::uint64_t piece_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Text after the digits, as in "9-beta", or a number too large for 64 bits makes the whole piece
  // 0.
  if (error != std::errc{} || end != piece.data() + piece.size()) return 0;
  return value;
}

std::vector<std::uint64_t> pieces(std::string_view version) {
  std::vector<std::uint64_t> out;
  for (;;) {
    const auto dot = version.find('.');
    // substr(0, npos) takes the rest, so the last piece is pushed before the loop returns. "1..2"
    // gives 1, 0, 2.
    out.push_back(piece_number(version.substr(0, dot)));
    if (dot == std::string_view::npos) return out;
    version.remove_prefix(dot + 1);
  }
}

}  // namespace

bool version_below(std::string_view a, std::string_view b) {
  const auto left = pieces(a);
  const auto right = pieces(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i)
    if (left[i] != right[i]) return left[i] < right[i];
  return left.size() < right.size();
}

}  // namespace brevol::safe_update
