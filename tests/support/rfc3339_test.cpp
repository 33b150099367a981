#include "support/rfc3339.h"

#include <gtest/gtest.h>

namespace brevol::time {
namespace {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

const TimePoint noon = sys_days{2024y / May / 1} + 12h + 30min;

struct FormatCase {
  TimePoint time;
  std::string numeric;
  std::string z;
};

class FormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, WritesTheFewestFractionDigitsInBothOffsetForms) {
  const auto& c = GetParam();
  EXPECT_EQ(format_rfc3339(c.time, Offset::numeric), c.numeric);
  EXPECT_EQ(format_rfc3339(c.time, Offset::z), c.z);
}

TEST_P(FormatTest, ParsingTheTextGivesTheTimeBack) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_rfc3339(c.numeric), c.time);
  EXPECT_EQ(parse_rfc3339(c.z), c.time);
}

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

struct ParseCase {
  std::string text;
  TimePoint time;
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, AcceptsEveryOffsetAndSpelling) {
  const auto parsed = parse_rfc3339(GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, GetParam().time);
}

INSTANTIATE_TEST_SUITE_P(Forms, ParseTest,
                         testing::Values(ParseCase{"2024-05-01T14:30:00+02:00", noon},
                                         ParseCase{"2024-05-01T07:00:00-05:30", noon},
                                         ParseCase{"2024-05-01T12:30:00-00:00", noon},
                                         ParseCase{"2024-05-01t12:30:00z", noon},
                                         ParseCase{"2024-05-01T12:30:00.5Z", noon + 500ms},
                                         ParseCase{"2024-05-01T12:30:00.000000007Z", noon + 7ns},
                                         // The offset carries the time back over a leap day.
                                         ParseCase{"2024-03-01T01:00:00+02:00", sys_days{2024y / February / 29} + 23h},
                                         ParseCase{"1677-09-22T00:00:00Z", sys_days{1677y / September / 22}}));

struct RefusalCase {
  std::string text;
  std::string error;
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, SaysWhatIsWrong) {
  const auto parsed = parse_rfc3339(GetParam().text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RefusalTest,
    testing::Values(
        RefusalCase{"", "expected a four-digit year at the start"},
        RefusalCase{"yesterday", "expected a four-digit year at the start"},
        RefusalCase{"2024-5-01T12:30:00Z", "expected a two-digit month after \"2024-\""},
        RefusalCase{"2024-05-01 12:30:00Z", "expected \"T\" after \"2024-05-01\""},
        RefusalCase{"2024-05-01T12:30Z", "expected \":\" after \"2024-05-01T12:30\""},
        RefusalCase{"2024-05-01T12:30:00", "expected \"Z\" or an offset like \"+01:00\" after \"2024-05-01T12:30:00\""},
        RefusalCase{"2024-05-01T12:30:00.Z", "expected a digit after \"2024-05-01T12:30:00.\""},
        RefusalCase{"2024-05-01T12:30:00.1234567890Z", "the fraction has more than 9 digits"},
        RefusalCase{"2024-05-01T12:30:00+0200", "expected \":\" after \"2024-05-01T12:30:00+02\""},
        RefusalCase{"2024-05-01T12:30:00+2:00", "expected a two-digit offset hour after \"2024-05-01T12:30:00+\""},
        RefusalCase{"2024-05-01T12:30:00Z ", "unexpected text after \"2024-05-01T12:30:00Z\""},
        RefusalCase{"2024-05-01T12:30:00+02:00Z", "unexpected text after \"2024-05-01T12:30:00+02:00\""},
        RefusalCase{"2024-13-01T00:00:00Z", "month 13 is out of range"},
        RefusalCase{"2024-00-01T00:00:00Z", "month 00 is out of range"},
        RefusalCase{"2023-02-29T00:00:00Z", "day 29 does not exist in 2023-02"},
        RefusalCase{"2024-04-31T00:00:00Z", "day 31 does not exist in 2024-04"},
        RefusalCase{"2024-05-00T00:00:00Z", "day 00 does not exist in 2024-05"},
        RefusalCase{"2024-05-01T24:00:00Z", "hour 24 is out of range"},
        RefusalCase{"2024-05-01T12:60:00Z", "minute 60 is out of range"},
        RefusalCase{"2024-05-01T12:30:60Z", "second 60 is out of range"},
        RefusalCase{"2024-05-01T12:30:00+24:00", "offset hour 24 is out of range"},
        RefusalCase{"2024-05-01T12:30:00+01:60", "offset minute 60 is out of range"},
        RefusalCase{"9999-12-31T23:59:59Z", "the time lies outside the supported range (1677-09-22 to 2262-04-10)"},
        RefusalCase{"0000-01-01T00:00:00Z", "the time lies outside the supported range (1677-09-22 to 2262-04-10)"},
        // Either side of the span the message names, in UTC.
        RefusalCase{"1677-09-21T23:59:59Z", "the time lies outside the supported range (1677-09-22 to 2262-04-10)"},
        RefusalCase{"1677-09-22T00:30:00+01:00", "the time lies outside the supported range (1677-09-22 to 2262-04-10)"},
        RefusalCase{"2262-04-11T00:00:00Z", "the time lies outside the supported range (1677-09-22 to 2262-04-10)"},
        RefusalCase{"2262-04-10T23:30:00-01:00", "the time lies outside the supported range (1677-09-22 to 2262-04-10)"}));

}  // namespace
}  // namespace brevol::time
