#include <gtest/gtest.h>

#include <algorithm>

#include "printer_exchange.h"
#include "printers/job_execution.h"
#include "printing/raster.h"
#include "pty_pair.h"
#include "slow_serial_printer.h"

namespace brevol::printers {
namespace {

using namespace std::chrono_literals;
using brevol::testing::PtyPair;
using brevol::testing::SlowSerialPrinter;
using printing::ConnectionType;
using Bytes = std::vector<std::uint8_t>;

// Text lines: nothing in them looks like a status request.
Bytes ticket(std::size_t size) {
  const std::string_view line = "2 x Flat white            7.00\n";
  Bytes bytes;
  while (bytes.size() < size) bytes.push_back(static_cast<std::uint8_t>(line[bytes.size() % line.size()]));
  return bytes;
}

printing::PrinterConfig serial_printer(const PtyPair& pty, std::uint32_t baud) {
  printing::PrinterConfig config = testing::printer_config(ConnectionType::Serial, pty.path());
  config.baud_rate = baud;
  return config;
}

PrintJobManagerState quiet_jobs() {
  return PrintJobManagerState([](std::string_view, const nlohmann::ordered_json&) {});
}

struct SlowLine {
  const char* name;
  std::uint32_t baud;
  std::size_t bytes_per_second;
};

void PrintTo(const SlowLine& line, std::ostream* out) { *out << line.name << " baud"; }

class SlowSerialLine : public ::testing::TestWithParam<SlowLine> {};

// 24 KB fills the pseudo-terminal's buffer and leaves pieces that wait on
// the line for longer than the port's 5 s time-out: a 4,096-byte piece alone
// takes 8.5 s at 4,800 baud and 17 s at 2,400.
TEST_P(SlowSerialLine, PrintsAWholeJobThatTakesTheLineLongerThanTheTimeOut) {
  runtime::Runtime rt;
  PtyPair pty;
  SlowSerialPrinter printer(pty, GetParam().bytes_per_second);
  PrintJobManagerState jobs = quiet_jobs();
  const Bytes job = ticket(24'000);
  auto printed =
      runtime::run_sync(rt, execute_with_retry(rt, jobs, serial_printer(pty, GetParam().baud), "Receipt #9", job),
                        brevol_testing::test_limit(600s));
  ASSERT_TRUE(printed) << printed.error().display();

  // The job ends once the last bytes are with the pseudo-terminal; what it
  // still holds is read at once.
  printer.catch_up();
  Bytes sent = printing::resync_preamble();
  sent.insert(sent.end(), job.begin(), job.end());
  const Bytes got = printer.received(sent.size(), 120s);
  ASSERT_GE(got.size(), sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin())) << "the printer got other bytes than the job's";
}

INSTANTIATE_TEST_SUITE_P(Baud, SlowSerialLine,
                         ::testing::Values(SlowLine{"2400", 2400, 240}, SlowLine{"4800", 4800, 480}),
                         [](const auto& info) { return std::string("at_") + info.param.name; });

TEST(SerialLine, ALineThatStopsTakingBytesFailsTheJobPartway) {
  runtime::Runtime rt;
  PtyPair pty;  // nobody reads the printer's side
  PrintJobManagerState jobs = quiet_jobs();
  JobTiming timing;
  timing.transport.serial_timeout = 200ms;
  auto printed = runtime::run_sync(
      rt, execute_with_retry(rt, jobs, serial_printer(pty, 115200), "Receipt #10", ticket(24'000), timing),
      testing::watchdog);
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().kind(), error::PrintError::Kind::StoppedMidJob);
  EXPECT_TRUE(printed.error().display().starts_with(
      "The printer stopped partway through this job (IO error: Connection timed out, after "))
      << printed.error().display();
}

}  // namespace
}  // namespace brevol::printers
