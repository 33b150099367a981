#include "support/rfc3339.h"

#include <cstdint>
#include <ratio>
#include <type_traits>

#include <fmt/format.h>

namespace brevol::time {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

namespace {

// The fraction rule below counts in nanoseconds; a coarser clock would lose digits.
static_assert(std::is_same_v<system_clock::period, std::nano>);

// The fewest of 0, 3, 6 or 9 digits that hold the value exactly.
std::string fraction_text(std::int64_t nanos) {
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

}  // namespace

std::string format_rfc3339(TimePoint time, Offset offset) {
  const auto midnight = floor<days>(time);
  const year_month_day date{midnight};
  const hh_mm_ss clock{time - midnight};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), fraction_text(clock.subseconds().count()),
                     offset == Offset::z ? "Z" : "+00:00");
}

}  // namespace brevol::time
