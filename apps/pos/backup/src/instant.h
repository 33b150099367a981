// The instants the library's files hold: any RFC 3339 time, read with any
// offset and written back in UTC with "Z". 64-bit nanoseconds only reach from
// 1677 to 2262, and a file holding a time outside that span (a clock set far
// off, another program's record) must still read, so an instant counts its
// nanoseconds in 128 bits. A system_clock time converts to it implicitly.
#pragma once

#include <chrono>
#include <expected>
#include <ratio>
#include <string>
#include <string_view>

namespace brevol_backup::instant {

__extension__ typedef __int128 WideCount;
using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<WideCount, std::nano>>;

// Accepts "T" or "t", "Z" or "z" or "+hh:mm"/"-hh:mm", a fraction of any
// length (rounded to the nearest nanosecond) and the leap second ":60", which
// becomes the first moment of the next minute. Refuses a time whose UTC form
// falls outside the years 0000 to 9999, which could not be written back.
// The error says what is wrong.
std::expected<Instant, std::string> parse(std::string_view text);

// UTC with "Z" and a fraction of 3, 6 or 9 digits only when it is not zero.
std::string text(Instant instant);

// For a file's name: "%Y%m%dT%H%M%S%.3f" in UTC, as in 20250301T102030.123.
std::string file_stamp(Instant instant);

}  // namespace brevol_backup::instant
