/*
 * Checks instant::parse and instant::text: an RFC 3339 time is read, normalized to UTC and written
 * back ending in Z. The parameterized cases pin down rounding, leap seconds, offsets and the
 * four-digit year range. The other tests check the error wording and a round trip through a
 * nanosecond system_clock time.
 */
#include "instant.h"

#include <gtest/gtest.h>

#include <string>

namespace brevol_backup::instant {
namespace {

struct TextCase {
  const char* name;
  std::string text;
  // An empty value marks a case that parse must refuse.
  std::string written;  // empty: refused
};

class InstantTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(InstantTextTest, ReadsAnyRfc3339TimeAndWritesItBackInUtc) {
  const auto& c = GetParam();
  const auto read = parse(c.text);
  if (c.written.empty()) {
    // The streamed message is only built when the check fails, so *read is only dereferenced when
    // parse wrongly succeeded.
    EXPECT_FALSE(read) << text(*read);
    return;
  }
  // Likewise, read.error() is only evaluated when parse failed.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(text(*read), c.written);
}

// Fractions keep nanoseconds. A tenth digit rounds half up, so .1234567895 becomes .123456790, and
// the carry can roll into the next second, day or year. Output uses three, six or nine fraction
// digits, and none for a zero fraction. Second 60 becomes second 0 of the next minute. Offsets and
// rounding are applied before the range 0000 to 9999 is checked, so a time written inside that
// range can still be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstantTextTest,
    testing::Values(
        TextCase{"WholeSeconds", "2025-03-01T10:20:30Z", "2025-03-01T10:20:30Z"},
        TextCase{"LowerCaseLetters", "2025-03-01t10:20:30z", "2025-03-01T10:20:30Z"},
        TextCase{"Offset", "2025-03-01T12:20:30+02:00", "2025-03-01T10:20:30Z"},
        TextCase{"NegativeOffsetCrossesMidnight", "2025-02-28T23:50:00-01:30", "2025-03-01T01:20:00Z"},
        TextCase{"FewestFractionDigits", "2025-03-01T10:20:30.5Z", "2025-03-01T10:20:30.500Z"},
        TextCase{"SixDigits", "2025-03-01T10:20:30.000250Z", "2025-03-01T10:20:30.000250Z"},
        TextCase{"NineDigits", "2025-03-01T10:20:30.123456789Z", "2025-03-01T10:20:30.123456789Z"},
        TextCase{"ZeroFraction", "2025-03-01T10:20:30.000Z", "2025-03-01T10:20:30Z"},
        TextCase{"TenthDigitRoundsDown", "2025-03-01T10:20:30.1234567894Z", "2025-03-01T10:20:30.123456789Z"},
        TextCase{"TenthDigitRoundsUp", "2025-03-01T10:20:30.1234567895Z", "2025-03-01T10:20:30.123456790Z"},
        TextCase{"RoundingCarriesIntoTheNextDay", "2024-12-31T23:59:59.99999999951Z", "2025-01-01T00:00:00Z"},
        TextCase{"ManyDigits", "2025-03-01T10:20:30.25000000000000000000000001Z", "2025-03-01T10:20:30.250Z"},
        TextCase{"LeapSecond", "2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
        TextCase{"LeapSecondWithFraction", "2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.500Z"},
        TextCase{"LeapSecondWithOffset", "2017-01-01T00:59:60+01:00", "2017-01-01T00:00:00Z"},
        TextCase{"BeforeSixteenSeventySeven", "1600-02-29T00:00:00Z", "1600-02-29T00:00:00Z"},
        TextCase{"AfterTwentyTwoSixtyTwo", "2300-01-01T00:00:00.000000001Z", "2300-01-01T00:00:00.000000001Z"},
        TextCase{"FirstInstant", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        TextCase{"LastInstant", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
        TextCase{"OffsetBeforeTheYearZero", "0000-01-01T00:30:00+01:00", ""},
        TextCase{"OffsetIntoTheYear10000", "9999-12-31T23:30:00-01:00", ""},
        TextCase{"RoundingIntoTheYear10000", "9999-12-31T23:59:59.9999999999Z", ""},
        TextCase{"SecondSixtyOne", "2016-12-31T23:59:61Z", ""},
        TextCase{"Hour24", "2025-03-01T24:00:00Z", ""}, TextCase{"Minute60", "2025-03-01T10:60:00Z", ""},
        TextCase{"NoSuchDay", "2025-02-29T10:20:30Z", ""}, TextCase{"Month13", "2025-13-01T10:20:30Z", ""},
        TextCase{"OffsetHour24", "2025-03-01T10:20:30+24:00", ""},
        TextCase{"OffsetWithoutColon", "2025-03-01T10:20:30+0200", ""},
        TextCase{"NoOffset", "2025-03-01T10:20:30", ""}, TextCase{"EmptyFraction", "2025-03-01T10:20:30.Z", ""},
        TextCase{"BlankForT", "2025-03-01 10:20:30Z", ""}, TextCase{"FiveDigitYear", "12025-03-01T10:20:30Z", ""},
        TextCase{"TextAfter", "2025-03-01T10:20:30Zx", ""}, TextCase{"Empty", "", ""}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(InstantTextTest, ErrorsSayWhatIsWrong) {
  // The messages quote the text read so far, or name the bad field with its value.
  EXPECT_EQ(parse("2025-03-01T10:20").error(), "expected \":\" after \"2025-03-01T10:20\"");
  EXPECT_EQ(parse("2025-03-01T10:20:30Zx").error(), "unexpected text after \"2025-03-01T10:20:30Z\"");
  EXPECT_EQ(parse("2016-12-31T23:59:61Z").error(), "second 61 is out of range");
}

TEST(InstantTextTest, ASystemClockTimeKeepsItsNanoseconds) {
  using namespace std::chrono;
  // A time with nonzero nanoseconds, so text must keep all nine fraction digits.
  const system_clock::time_point now{nanoseconds{1'740'824'430'123'456'789}};
  EXPECT_EQ(text(now), "2025-03-01T10:20:30.123456789Z");
  // Reading the text back gives an Instant equal to one made from the original time point.
  EXPECT_EQ(parse(text(now)).value(), Instant{now});
}

}  // namespace
}  // namespace brevol_backup::instant
