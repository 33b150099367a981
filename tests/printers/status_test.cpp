/*
 * Checks how the four status bytes decode into a PrinterStatus, its JSON form, which bytes count
 * as status bytes, the alerts raised between two readings, and the query functions run over a
 * network transport against a FakePrinter. The decoding tests use the fixed time at_noon, so
 * lastUpdated is a known string. The query tests count the requests that reached the printer to
 * show that a query stops at the first bad or missing answer.
 */
#include <gtest/gtest.h>

#include "fake_printer.h"
#include "printer_exchange.h"
#include "printers/status.h"

namespace brevol::printers {
namespace {

using namespace std::chrono_literals;
using brevol::testing::FakePrinter;
using error::PrintError;

// 1 May 2024, 12:00:00.250 in UTC, since sys_days counts UTC days. The 250 ms checks that
// lastUpdated keeps milliseconds, as in 12:00:00.250+00:00.
const auto at_noon = std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(2024), std::chrono::month(5),
                                                                       std::chrono::day(1))) +
                     12h + 250ms;

// Gathers the eight flags into one value, so each case compares them all with a single ==.
struct Flags {
  bool online, cover_open, paper_near_end, paper_present, drawer_open, cutter_error, recoverable, unrecoverable;
  bool operator==(const Flags&) const = default;
};

Flags flags_of(const PrinterStatus& s) {
  return {s.online, s.cover_open, s.paper_near_end, s.paper_present, s.drawer_open, s.cutter_error,
          s.recoverable_error, s.unrecoverable_error};
}

TEST(PrinterStatus, DecodesEveryFieldSeverityAndSummary) {
  // Each case holds the four bytes in request order and the expected flags, severity and summary.
  // Position matters: 0x52 as the third byte gives ready, but as the second it sets recoverable.
  // Paper out outranks cover open (0x12 0x16 0x12 0x72 gives paperOut), and cover open outranks
  // cutter error.
  struct Case {
    std::array<std::uint8_t, 4> bytes;
    Flags flags;
    StatusSeverity severity;
    const char* summary;
  };
  //          online cover  nearEnd paper  drawer cutter recov  unrecov
  const Case cases[] = {
      {{0x12, 0x12, 0x12, 0x12}, {true, false, false, true, false, false, false, false}, StatusSeverity::ok, "ready"},
      {{0x16, 0x12, 0x12, 0x12}, {true, false, false, true, true, false, false, false}, StatusSeverity::ok, "ready"},
      {{0x1A, 0x32, 0x12, 0x12}, {false, false, false, false, false, false, false, false}, StatusSeverity::error,
       "offline"},
      {{0x12, 0x12, 0x12, 0x1E}, {true, false, true, true, false, false, false, false}, StatusSeverity::warning,
       "paperLow"},
      {{0x12, 0x12, 0x12, 0x72}, {true, false, false, false, false, false, false, false}, StatusSeverity::error,
       "paperOut"},
      {{0x12, 0x32, 0x12, 0x12}, {true, false, false, false, false, false, false, false}, StatusSeverity::error,
       "paperOut"},
      {{0x12, 0x16, 0x12, 0x12}, {true, true, false, true, false, false, false, false}, StatusSeverity::error,
       "coverOpen"},
      {{0x12, 0x52, 0x12, 0x12}, {true, false, false, true, false, false, true, false}, StatusSeverity::warning,
       "warning"},
      {{0x12, 0x52, 0x32, 0x12}, {true, false, false, true, false, false, true, true}, StatusSeverity::error, "error"},
      {{0x12, 0x12, 0x3A, 0x12}, {true, false, false, true, false, true, false, true}, StatusSeverity::error,
       "cutterError"},
      {{0x12, 0x12, 0x52, 0x12}, {true, false, false, true, false, false, false, false}, StatusSeverity::ok, "ready"},
      {{0x12, 0x16, 0x12, 0x72}, {true, true, false, false, false, false, false, false}, StatusSeverity::error,
       "paperOut"},
      // Two conditions at once: the summary names the more important one.
      {{0x12, 0x52, 0x12, 0x1E}, {true, false, true, true, false, false, true, false}, StatusSeverity::warning,
       "paperLow"},
      {{0x12, 0x16, 0x3A, 0x12}, {true, true, false, true, false, true, false, true}, StatusSeverity::error,
       "coverOpen"},
  };
  for (const Case& c : cases) {
    PrinterStatus status = PrinterStatus::from_responses(c.bytes, at_noon);
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    // Every case here comes out reachable, including the one whose flags say offline.
    EXPECT_TRUE(status.reachable);
    EXPECT_EQ(flags_of(status), c.flags);
    EXPECT_EQ(status.severity, c.severity);
    EXPECT_EQ(status.summary_key, c.summary);
    EXPECT_EQ(status.last_updated, "2024-05-01T12:00:00.250+00:00");
  }
}

TEST(PrinterStatus, WritesJsonInItsKeyOrder) {
  EXPECT_EQ(nlohmann::ordered_json(PrinterStatus::unreachable(at_noon)).dump(),
            R"({"reachable":false,"online":false,"coverOpen":false,"paperNearEnd":false,"paperPresent":true,)"
            R"("drawerOpen":false,"cutterError":false,"recoverableError":false,"unrecoverableError":false,)"
            R"("severity":"error","summaryKey":"unreachable","lastUpdated":"2024-05-01T12:00:00.250+00:00"})");
  // at_noon - 250ms is a whole second. lastUpdated is then reset so the test can show that an
  // empty time is written as null.
  PrinterStatus ready = PrinterStatus::from_responses({0x12, 0x12, 0x12, 0x1E}, at_noon - 250ms);
  ready.last_updated.reset();
  EXPECT_EQ(nlohmann::ordered_json(ready).dump(),
            R"({"reachable":true,"online":true,"coverOpen":false,"paperNearEnd":true,"paperPresent":true,)"
            R"("drawerOpen":false,"cutterError":false,"recoverableError":false,"unrecoverableError":false,)"
            R"("severity":"warning","summaryKey":"paperLow","lastUpdated":null})");
  // A PrinterAlert built from one word uses it for both alertType and message.
  EXPECT_EQ(nlohmann::ordered_json(PrinterAlert("paper_out")).dump(),
            R"({"alertType":"paper_out","message":"paper_out"})");
}

TEST(PrinterStatus, ValidBytesHaveBitsOneAndFourSetAndZeroAndSevenClear) {
  int valid = 0;
  // Each bool adds as 0 or 1, so valid counts the accepted bytes among all 256.
  for (int b = 0; b < 256; ++b) valid += is_status_byte(static_cast<std::uint8_t>(b));
  EXPECT_EQ(valid, 16);  // bits 2, 3, 5 and 6 free
  // 0x12 sets only bits 1 and 4, and 0x7E also sets every free bit. On the rejected side, 0x13
  // sets bit 0, 0x92 sets bit 7, 0x10 lacks bit 1 and 0x02 lacks bit 4.
  for (std::uint8_t b : {0x12, 0x7E, 0x16, 0x1A}) EXPECT_TRUE(is_status_byte(b)) << int(b);
  for (std::uint8_t b : {0x00, 0xFF, 0x13, 0x92, 0x10, 0x02}) EXPECT_FALSE(is_status_byte(b)) << int(b);
}

// Checks along the way that each alert's message equals its type, then returns only the types for
// comparison.
std::vector<std::string> words(const std::vector<PrinterAlert>& alerts) {
  std::vector<std::string> out;
  for (const PrinterAlert& alert : alerts) {
    EXPECT_EQ(alert.alert_type, alert.message);
    out.push_back(alert.alert_type);
  }
  return out;
}

TEST(PrinterAlerts, OnlyRisingConditionsRaiseAlertsInTableOrder) {
  const auto status = [](std::array<std::uint8_t, 4> bytes) { return PrinterStatus::from_responses(bytes, at_noon); };
  const PrinterStatus ready = status({0x12, 0x12, 0x12, 0x12});
  const PrinterStatus paper_out = status({0x12, 0x12, 0x12, 0x72});
  const PrinterStatus gone = PrinterStatus::unreachable(at_noon);
  struct Case {
    const char* name;
    PrinterStatus previous, current;
    std::vector<std::string> alerts;
  };
  // Alerts come only for conditions that were off before and are on now, in the order paper_out,
  // paper_near_end, cover_open, cutter_error, unrecoverable_error, with reconnected after
  // paper_out. Clearing a condition raises nothing, and so do offline, drawer and recoverable
  // error.
  const Case cases[] = {
      {"nothing changed", ready, ready, {}},
      {"unreachable to paper out", gone, paper_out, {"paper_out", "reconnected"}},
      {"paper out to unreachable", paper_out, gone, {"unreachable"}},
      {"paper refilled", paper_out, ready, {}},
      {"cover closed", status({0x12, 0x16, 0x12, 0x12}), ready, {}},
      {"near end cleared", status({0x12, 0x12, 0x12, 0x1E}), ready, {}},
      {"cutter and unrecoverable error cleared", status({0x12, 0x12, 0x3A, 0x12}), ready, {}},
      {"everything at once", ready, status({0x12, 0x16, 0x3A, 0x7E}),
       {"paper_out", "paper_near_end", "cover_open", "cutter_error", "unrecoverable_error"}},
      {"offline, drawer and recoverable error raise nothing", ready, status({0x1E, 0x52, 0x12, 0x12}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(words(detect_alerts(c.previous, c.current)), c.alerts) << c.name;
}

using Answers = std::array<std::optional<std::uint8_t>, 4>;

struct QueryCase {
  const char* name;
  Answers answers;
  const char* error;  // empty: a status
  // The number of requests the printer saw: the index of the failing request, or 4 when all were
  // answered.
  std::size_t requests;
};

TEST(StatusQuery, AsksEachRequestInTurnAndStopsAtTheFirstFailure) {
  runtime::Runtime rt;
  const QueryCase cases[] = {
      {"all four answered", {0x12, 0x12, 0x12, 0x72}, "", 4},
      {"garbage first", {0x00, 0x12, 0x12, 0x12}, "Connection failed: Invalid DLE EOT response: 0x00 for request n=1",
       1},
      {"garbage third", {0x12, 0x12, 0xFF, 0x12}, "Connection failed: Invalid DLE EOT response: 0xFF for request n=3",
       3},
      {"silence on the second", {0x12, std::nullopt, 0x12, 0x12}, "Timeout waiting for printer response", 2},
  };
  for (const QueryCase& c : cases) {
    FakePrinter printer({.status = c.answers});
    // The 100 ms reply time is kept short so that the silent case fails quickly.
    auto status = testing::with_transport<std::expected<PrinterStatus, PrintError>>(
        rt, testing::network_printer(printer.address()),
        [](Transport& t) { return query_printer_status(t, 100ms); });
    // An empty error string marks the success case. Only the first case has one, and its fourth
    // answer decodes to paperOut.
    if (*c.error == '\0') {
      ASSERT_TRUE(status) << c.name << ": " << status.error().display();
      EXPECT_EQ(status->summary_key, "paperOut") << c.name;
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().display(), c.error) << c.name;
    }
    ASSERT_TRUE(printer.wait_for_sessions(1));
    // The count shows where the query stopped: garbage in the third answer leaves the fourth
    // request unsent.
    EXPECT_EQ(testing::count_requests(printer.sessions()[0]), c.requests) << c.name;
  }
}

TEST(StatusQuery, SendsDleEotN) {
  runtime::Runtime rt;
  FakePrinter printer;
  auto byte = testing::with_transport<std::expected<std::uint8_t, PrintError>>(
      rt, testing::network_printer(printer.address()), [](Transport& t) { return query_status_byte(t, 3); });
  EXPECT_EQ(byte, 0x12);
  ASSERT_TRUE(printer.wait_for_sessions(1));
  // The session holds exactly three bytes, DLE EOT followed by n = 3, with nothing sent before or
  // after.
  EXPECT_EQ(printer.sessions()[0], (std::vector<std::uint8_t>{0x10, 0x04, 0x03}));
}

}  // namespace
}  // namespace brevol::printers
