// RFC 3339 time texts in UTC: writing a time point with as many fraction
// digits as it needs (none, 3, 6 or 9).
#pragma once

#include <chrono>
#include <string>

namespace brevol::time {

// How UTC is written at the end of the text.
enum class Offset {
  numeric,  // "+00:00"
  z,        // "Z"
};

// For example "2024-05-01T12:30:00.250+00:00" or "2024-05-01T12:30:00Z".
std::string format_rfc3339(std::chrono::system_clock::time_point time, Offset offset);

}  // namespace brevol::time
