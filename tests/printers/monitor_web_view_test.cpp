// The status monitor from a real web view: the check page starts the
// monitor on the loopback fake printer and hears the first poll's events in
// order, reporting each outcome into the host log.
#include <signal.h>

#include <gtest/gtest.h>

#include "fake_printer.h"
#include "host/running_host.h"
#include "safe_update/process.h"
#include "testing/waits.h"

namespace brevol::printers {
namespace {

using brevol::testing::TempHome;
namespace process = brevol::safe_update::testing;

TEST(MonitorWebView, ThePageHearsTheStatusBeforeItsAlert) {
  testing::FakePrinter printer;
  TempHome home;
  process::Spawned host =
      process::spawn({BREVOL_MONITOR_HOST}, {"BREVOL_CHECK_PRINTER=" + printer.address()});
  const bool done = brevol_testing::wait_for_text(home.log_file(), "monitor done:", std::chrono::seconds(240));
  ::kill(host.pid, SIGTERM);
  process::wait_for(host.pid);
  ::close(host.in);
  ::close(host.out);
  const std::string log = brevol_testing::read_file(home.log_file());
  ASSERT_TRUE(done) << log;

  for (const char* line : {
           R"([webview][INFO] monitor start: ok null)",
           R"([webview][INFO] monitor first poll: ok [["printer-status-changed","ready"],["printer-alert","reconnected"]])",
           R"([webview][INFO] monitor status: ok ["ready",true,"string"])",
           R"([webview][INFO] monitor stop: ok null)",
           R"([webview][INFO] monitor after stop: ok null)",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log ---\n" << log;
}

}  // namespace
}  // namespace brevol::printers
