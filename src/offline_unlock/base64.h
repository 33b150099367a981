// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding) for the
// verifier records. Decoding is strict: a text any other encoder could have
// written differently (missing padding, a stray bit in the last character,
// white space) is refused, so one record has exactly one spelling.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevol::pin {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// None when the text is not strict Base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace brevol::pin
