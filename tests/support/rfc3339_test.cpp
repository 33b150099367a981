/*
 * Checks format_rfc3339 in its "+00:00" and "Z" forms across fractions of a second. The fraction
 * is written in whole groups of three digits: none for an exact second, three for milliseconds,
 * six for microseconds and nine for nanoseconds. So 250ms gives ".250" and 1001us gives ".001001".
 */
#include "support/rfc3339.h"

#include <gtest/gtest.h>

namespace brevol::time {
namespace {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

// A whole-second starting point, so each case adds only its fraction.
const TimePoint noon = sys_days{2024y / May / 1} + 12h + 30min;

// The text expected in each offset form.
struct FormatCase {
  TimePoint time;
  std::string numeric;
  std::string z;
};

class FormatTest : public testing::TestWithParam<FormatCase> {};

// The two forms of a case differ only in the suffix after the time.
TEST_P(FormatTest, WritesTheFewestFractionDigitsInBothOffsetForms) {
  const auto& c = GetParam();
  EXPECT_EQ(format_rfc3339(c.time, Offset::numeric), c.numeric);
  EXPECT_EQ(format_rfc3339(c.time, Offset::z), c.z);
}

// At one millisecond before the epoch, the date rounds down to the previous day and the fraction
// is written as .999, not as a negative value. The last case checks all nine digits late in 2262.
INSTANTIATE_TEST_SUITE_P(
    Fractions, FormatTest,
    testing::Values(FormatCase{noon, "2024-05-01T12:30:00+00:00", "2024-05-01T12:30:00Z"},
                    FormatCase{noon + 250ms, "2024-05-01T12:30:00.250+00:00", "2024-05-01T12:30:00.250Z"},
                    FormatCase{noon + 1ms, "2024-05-01T12:30:00.001+00:00", "2024-05-01T12:30:00.001Z"},
                    FormatCase{noon + 250us, "2024-05-01T12:30:00.000250+00:00", "2024-05-01T12:30:00.000250Z"},
                    FormatCase{noon + 1001us, "2024-05-01T12:30:00.001001+00:00", "2024-05-01T12:30:00.001001Z"},
                    FormatCase{noon + 1ns, "2024-05-01T12:30:00.000000001+00:00", "2024-05-01T12:30:00.000000001Z"},
                    FormatCase{noon + 123456789ns, "2024-05-01T12:30:00.123456789+00:00",
                               "2024-05-01T12:30:00.123456789Z"},
                    FormatCase{TimePoint{}, "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00Z"},
                    // Before the epoch the day and the fraction still count forwards.
                    FormatCase{TimePoint{} - 1ms, "1969-12-31T23:59:59.999+00:00", "1969-12-31T23:59:59.999Z"},
                    FormatCase{sys_days{2262y / April / 10} + 23h + 59min + 59s + 999999999ns,
                               "2262-04-10T23:59:59.999999999+00:00", "2262-04-10T23:59:59.999999999Z"}));

}  // namespace
}  // namespace brevol::time
