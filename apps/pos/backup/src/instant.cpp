/*
 * Converts between Instant, whose count is read as nanoseconds since the system clock's epoch, and
 * text. parse reads a date and time with an optional fraction of any length and either Z or a
 * ±hh:mm offset, checking syntax first, then each field's range, then the span of years 0000 to
 * 9999 in UTC. Reader consumes the text and keeps only its first error. civil_of splits a count
 * into date, second of day and nanoseconds for both text and file_stamp.
 */
#include "instant.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace brevol_backup::instant {

using namespace std::chrono;

namespace {

constexpr WideCount nanos_per_second = 1'000'000'000;
constexpr std::int64_t seconds_per_day = 86'400;

// The span an instant can be written in: "0000-01-01T00:00:00Z" up to, not
// including, the year 10000.
constexpr WideCount first_second = sys_days{year{0} / January / 1}.time_since_epoch().count() * seconds_per_day;
constexpr WideCount end_second = sys_days{year{10000} / January / 1}.time_since_epoch().count() * seconds_per_day;

// Walks the text left to right. The first step that fails keeps the error,
// which names what was expected and shows the part already read (always
// ASCII); every later step then fails too.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Moves past `c` only when it comes next. Unlike the other steps it ignores a recorded error,
  // which lets parse use it to probe optional parts.
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Accepts `a`, or `b` when one is given; the message on failure names only `a`.
  bool expect(char a, char b = '\0') {
    if (error_.empty() && (take(a) || (b != '\0' && take(b)))) return true;
    return missing(fmt::format("\"{}\"", a));
  }

  // Exactly `count` decimal digits.
  bool digits(int count, std::string_view what, int& out) {
    // The length check comes first, so a short text fails without reading past its end; `out` is
    // left as it was on failure.
    if (!error_.empty() || text_.size() - pos_ < static_cast<std::size_t>(count)) return missing(what);
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return missing(what);
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(count);
    out = value;
    return true;
  }

  // Every digit from here as nanoseconds: the first nine count, the tenth
  // rounds (half up), the rest cannot change the result. 1e9 when the
  // rounding carries into the next second.
  bool fraction_nanos(std::int64_t& out) {
    std::int64_t value = 0;
    int count = 0;
    bool round_up = false;
    // Worked through: ".1234567895" gives 123456789 from the first nine digits and the tenth, 5,
    // sets round_up, so the result is 123456790. ".5" gives 5, and the padding loop below
    // multiplies it by ten eight times to 500000000.
    for (; pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; ++pos_, ++count) {
      const int digit = text_[pos_] - '0';
      if (count < 9) value = value * 10 + digit;
      if (count == 9) round_up = digit >= 5;
    }
    if (count == 0) return missing("a digit");
    for (; count < 9; ++count) value *= 10;
    out = value + (round_up ? 1 : 0);
    return true;
  }

  bool at_end() {
    if (!error_.empty()) return false;
    if (pos_ == text_.size()) return true;
    error_ = fmt::format("unexpected text after \"{}\"", text_.substr(0, pos_));
    return false;
  }

  bool missing(std::string_view what) {
    if (!error_.empty()) return false;
    // Only the first failure is recorded, so a chain of steps reports where reading actually
    // stopped.
    error_ = pos_ == 0 ? fmt::format("expected {} at the start", what)
                       : fmt::format("expected {} after \"{}\"", what, text_.substr(0, pos_));
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// The fewest of 0, 3, 6 or 9 digits that hold the value exactly.
std::string fraction_text(std::int64_t nanos) {
  if (nanos == 0) return "";
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// Rounds toward negative infinity where / rounds toward zero. floor_div(-1, 1e9) is 0 - 1 = -1, so
// one nanosecond before the epoch falls in second -1 and day -1, not in second 0.
WideCount floor_div(WideCount a, WideCount b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

std::expected<Instant, std::string> parse(std::string_view text) {
  Reader in{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The && chain stops at the first failed step, which has already recorded its error.
  const bool date_and_time = in.digits(4, "a four-digit year", y) && in.expect('-') &&
                             in.digits(2, "a two-digit month", mo) && in.expect('-') &&
                             in.digits(2, "a two-digit day", d) && in.expect('T', 't') &&
                             in.digits(2, "a two-digit hour", h) && in.expect(':') &&
                             in.digits(2, "two-digit minutes", mi) && in.expect(':') &&
                             in.digits(2, "two-digit seconds", s);
  if (!date_and_time) return fail(in.error());

  std::int64_t nanos = 0;
  // The fraction is optional, but a '.' must be followed by at least one digit.
  if (in.take('.') && !in.fraction_nanos(nanos)) return fail(in.error());

  // A sign of 0 stands for Z; oh and om then stay 0 and adjust nothing.
  int sign = 0, oh = 0, om = 0;
  if (in.take('+')) {
    sign = 1;
  } else if (in.take('-')) {
    sign = -1;
  } else if (!in.take('Z') && !in.take('z')) {
    in.missing("\"Z\" or an offset like \"+01:00\"");
    return fail(in.error());
  }
  if (sign != 0 && !(in.digits(2, "a two-digit offset hour", oh) && in.expect(':') &&
                     in.digits(2, "two-digit offset minutes", om)))
    return fail(in.error());
  if (!in.at_end()) return fail(in.error());

  // The month is checked before building the date, so the day message names a real month;
  // date.ok() then rejects day 00 or a day 30 in month 02.
  if (mo < 1 || mo > 12) return fail(fmt::format("month {:02} is out of range", mo));
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return fail(fmt::format("day {:02} does not exist in {:04}-{:02}", d, y, mo));
  if (h > 23) return fail(fmt::format("hour {:02} is out of range", h));
  if (mi > 59) return fail(fmt::format("minute {:02} is out of range", mi));
  // 60 is a leap second; counting it as a plain second lands on the next minute.
  if (s > 60) return fail(fmt::format("second {:02} is out of range", s));
  if (oh > 23) return fail(fmt::format("offset hour {:02} is out of range", oh));
  if (om > 59) return fail(fmt::format("offset minute {:02} is out of range", om));

  // Subtracting the offset turns local time into UTC. With +01:30 the sign is 1 and 5400 seconds
  // are subtracted; with -01:30 they are added.
  const WideCount whole_seconds = WideCount{sys_days{date}.time_since_epoch().count()} * seconds_per_day +
                                  h * 3'600 + mi * 60 + s - sign * (oh * 3'600 + om * 60);
  const WideCount count = whole_seconds * nanos_per_second + nanos;
  // The span is checked after the offset is applied, so a text whose own year is 0000 can still
  // fall outside: half past midnight on the year's first day at +01:00 is half an hour before
  // first_second.
  if (count < first_second * nanos_per_second || count >= end_second * nanos_per_second)
    return fail("the time in UTC lies outside the years 0000 to 9999");
  return Instant{Instant::duration{count}};
}

namespace {

struct Civil {
  year_month_day date;
  std::int64_t second_of_day;
  std::int64_t nanos;
};

Civil civil_of(Instant instant) {
  // Only a caller's own value can lie outside the span; its nearest end keeps
  // the file readable.
  const WideCount count = std::clamp(instant.time_since_epoch().count(), first_second * nanos_per_second,
                                     end_second * nanos_per_second - 1);
  // Flooring keeps the nanosecond remainder within 0 to 999999999 for negative counts too, and the
  // second of day within 0 to 86399.
  const WideCount whole_seconds = floor_div(count, nanos_per_second);
  const auto day_count = static_cast<std::int64_t>(floor_div(whole_seconds, seconds_per_day));
  return {year_month_day{sys_days{days{day_count}}},
          static_cast<std::int64_t>(whole_seconds - WideCount{day_count} * seconds_per_day),
          static_cast<std::int64_t>(count - whole_seconds * nanos_per_second)};
}

}  // namespace

// A leap second that was read as second 60 is written back as second 00 of the next minute.
std::string text(Instant instant) {
  const auto [date, second_of_day, nanos] = civil_of(instant);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), second_of_day / 3'600,
                     second_of_day / 60 % 60, second_of_day % 60, fraction_text(nanos));
}

// Has no separators or zone letter and always exactly three fraction digits, truncated rather than
// rounded: 999999999 nanoseconds prints as ".999".
std::string file_stamp(Instant instant) {
  const auto [date, second_of_day, nanos] = civil_of(instant);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), second_of_day / 3'600,
                     second_of_day / 60 % 60, second_of_day % 60, nanos / 1'000'000);
}

}  // namespace brevol_backup::instant
