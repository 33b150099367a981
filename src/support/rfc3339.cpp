#include "support/rfc3339.h"

#include <cstdint>
#include <optional>
#include <ratio>
#include <type_traits>

#include <fmt/format.h>

namespace brevol::time {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

namespace {

// The fraction rule below counts in nanoseconds; a coarser clock would lose digits.
static_assert(std::is_same_v<system_clock::period, std::nano>);

constexpr std::int64_t nanos_per_second = 1'000'000'000;

// Walks the text left to right. The error names what was expected and shows
// the part already read, which is always ASCII.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Exactly `count` decimal digits, or nothing consumed.
  std::optional<int> number(int count) {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  // All digits from here, at most 9 of them, as nanoseconds.
  std::expected<std::int64_t, std::string> fraction_nanos() {
    std::int64_t value = 0;
    int count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count == 9) return std::unexpected(std::string{"the fraction has more than 9 digits"});
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++count;
    }
    if (count == 0) return std::unexpected(expected("a digit"));
    for (; count < 9; ++count) value *= 10;
    return value;
  }

  bool at_end() const { return pos_ == text_.size(); }

  std::string expected(std::string_view what) const {
    if (pos_ == 0) return fmt::format("expected {} at the start", what);
    return fmt::format("expected {} after \"{}\"", what, text_.substr(0, pos_));
  }

  std::string trailing() const { return fmt::format("unexpected text after \"{}\"", text_.substr(0, pos_)); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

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

std::expected<TimePoint, std::string> parse_rfc3339(std::string_view text) {
  Reader in{text};

  const auto y = in.number(4);
  if (!y) return fail(in.expected("a four-digit year"));
  if (!in.take('-')) return fail(in.expected("\"-\""));
  const auto mo = in.number(2);
  if (!mo) return fail(in.expected("a two-digit month"));
  if (!in.take('-')) return fail(in.expected("\"-\""));
  const auto d = in.number(2);
  if (!d) return fail(in.expected("a two-digit day"));
  if (!in.take('T') && !in.take('t')) return fail(in.expected("\"T\""));
  const auto h = in.number(2);
  if (!h) return fail(in.expected("a two-digit hour"));
  if (!in.take(':')) return fail(in.expected("\":\""));
  const auto mi = in.number(2);
  if (!mi) return fail(in.expected("two-digit minutes"));
  if (!in.take(':')) return fail(in.expected("\":\""));
  const auto s = in.number(2);
  if (!s) return fail(in.expected("two-digit seconds"));

  std::int64_t nanos = 0;
  if (in.take('.')) {
    const auto fraction = in.fraction_nanos();
    if (!fraction) return fail(fraction.error());
    nanos = *fraction;
  }

  int offset_sign = 0;
  std::optional<int> oh = 0;
  std::optional<int> om = 0;
  if (in.take('+')) {
    offset_sign = 1;
  } else if (in.take('-')) {
    offset_sign = -1;
  } else if (!in.take('Z') && !in.take('z')) {
    return fail(in.expected("\"Z\" or an offset like \"+01:00\""));
  }
  if (offset_sign != 0) {
    oh = in.number(2);
    if (!oh) return fail(in.expected("a two-digit offset hour"));
    if (!in.take(':')) return fail(in.expected("\":\""));
    om = in.number(2);
    if (!om) return fail(in.expected("two-digit offset minutes"));
  }
  if (!in.at_end()) return fail(in.trailing());

  if (*mo < 1 || *mo > 12) return fail(fmt::format("month {:02} is out of range", *mo));
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return fail(fmt::format("day {:02} does not exist in {:04}-{:02}", *d, *y, *mo));
  if (*h > 23) return fail(fmt::format("hour {:02} is out of range", *h));
  if (*mi > 59) return fail(fmt::format("minute {:02} is out of range", *mi));
  if (*s > 59) return fail(fmt::format("second {:02} is out of range", *s));
  if (*oh > 23) return fail(fmt::format("offset hour {:02} is out of range", *oh));
  if (*om > 59) return fail(fmt::format("offset minute {:02} is out of range", *om));

  const std::int64_t whole_seconds = sys_days{date}.time_since_epoch().count() * 86'400 + *h * 3'600 + *mi * 60 + *s -
                               offset_sign * (*oh * 3'600 + *om * 60);
  // 64-bit nanoseconds reach from 1677-09-21T00:12:43 to 2262-04-11T23:47:16;
  // whole UTC days inside that span are what the message promises, and they
  // leave room for the fraction without overflow.
  constexpr std::int64_t first_second = sys_days{1677y / September / 22}.time_since_epoch().count() * 86'400;
  constexpr std::int64_t end_second = sys_days{2262y / April / 11}.time_since_epoch().count() * 86'400;
  if (whole_seconds < first_second || whole_seconds >= end_second) {
    return fail("the time lies outside the supported range (1677-09-22 to 2262-04-10)");
  }
  return TimePoint{nanoseconds{whole_seconds * nanos_per_second + nanos}};
}

}  // namespace brevol::time
