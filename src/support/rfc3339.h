// RFC 3339 time texts in UTC: writing a time point with as many fraction
// digits as it needs (none, 3, 6 or 9), and reading one with any offset.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace brevol::time {

// How UTC is written at the end of the text.
enum class Offset {
  numeric,  // "+00:00"
  z,        // "Z"
};

// For example "2024-05-01T12:30:00.250+00:00" or "2024-05-01T12:30:00Z".
std::string format_rfc3339(std::chrono::system_clock::time_point time, Offset offset);

// Accepts "T" or "t" between date and time, a fraction of 1 to 9 digits and
// the offsets "Z", "z", "+hh:mm" and "-hh:mm". The error says what is wrong.
std::expected<std::chrono::system_clock::time_point, std::string> parse_rfc3339(std::string_view text);

}  // namespace brevol::time
