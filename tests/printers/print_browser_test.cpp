// A receipt printed from a real web view: the check page asks for two
// receipts with a logo from a loopback HTTP server and one with an argument
// missing; the fake printer's bytes are read back into images.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fake_printer.h"
#include "host/running_host.h"
#include "testing/waits.h"
#include "printing/http_get.h"
#include "printing/logo_images.h"
#include "printing/logo_server.h"
#include "printing/raster.h"
#include "raster_images.h"

namespace brevol::testing {
namespace {

using brevol_testing::wait_exit;
using brevol_testing::wait_for_text;

TEST(PrintBrowser, AReceiptWithALogoGoesFromThePageToThePrinter) {
  TempHome home;
  brevol_testing::TempDir served;
  // 1000 × 500 pixels, black in its left half: 240 × 120 dots at 80 mm,
  // medium, inked in the left 120.
  const auto logo = printing::testing::png(
      1000, 500, printing::testing::rgba(1000, 500, {255, 255, 255, 255}, [](int x, int, int w, int) {
        return x < w / 2;
      }));
  std::ofstream(served / "logo.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(logo.data()), static_cast<std::streamsize>(logo.size()));
  printing::testing::LogoServer server(served.path());
  FakePrinter printer;
  home.env.set("BREVOL_CHECK_LOGO_URL", server.url("/logo.png"));
  home.env.set("BREVOL_CHECK_PRINTER", printer.address());

  pid_t host = -1;
  char* argv[] = {const_cast<char*>(BREVOL_PRINT_CHECK_HOST), nullptr};
  ASSERT_EQ(posix_spawn(&host, argv[0], nullptr, nullptr, argv, environ), 0);
  const bool done = wait_for_text(home.log_file(), "print done:", std::chrono::seconds(240));
  kill(host, SIGTERM);
  if (!wait_exit(host, std::chrono::seconds(60))) {
    kill(host, SIGKILL);
    wait_exit(host, std::chrono::seconds(60));
  }
  const std::string log = read_file(home.log_file());
  ASSERT_TRUE(done) << log;

  for (const char* line : {
           "[webview][INFO] print first: ok null",
           "[webview][INFO] print second: ok null",
           "[webview][INFO] print bad: rejected \"invalid args `locale` for command `print_receipt`: command "
           "print_receipt missing required key locale\"",
           "[webview][INFO] print events: [\"queued\",\"sending\",\"verifyingStatus\",\"success\",\"queued\","
           "\"sending\",\"verifyingStatus\",\"success\"]",
       })
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log ---\n" << log;
  EXPECT_EQ(log.find("Logo printing failed"), std::string::npos) << log;

  // Two receipts, nothing for the rejected call.
  ASSERT_TRUE(printer.wait_for_sessions(2));
  const auto sessions = printer.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  const std::size_t preamble = printing::resync_preamble().size();
  for (const auto& session : sessions) {
    ASSERT_GT(session.size(), preamble);
    const auto images = raster_images(std::span(session).subspan(preamble));
    ASSERT_EQ(images.size(), 2u);  // the logo, then the receipt and its sign-off
    const RasterImage& drawn_logo = images[0];
    EXPECT_EQ(drawn_logo.width_bytes, 30u);
    EXPECT_EQ(drawn_logo.height, 120u);
    EXPECT_TRUE(drawn_logo.ink(10, 60));
    EXPECT_TRUE(drawn_logo.ink(100, 10));
    EXPECT_FALSE(drawn_logo.ink(140, 60));
    EXPECT_FALSE(drawn_logo.ink(230, 110));
    const RasterImage& text = images[1];
    EXPECT_EQ(text.width_bytes, 72u);
    EXPECT_GT(text.height, 100u);
    EXPECT_TRUE(text.ink_in_rows(0, text.height / 2));
  }
  EXPECT_EQ(raster_images(sessions[0]), raster_images(sessions[1]));

  // One download: the second receipt took the logo from the cache.
  auto count = printing::http_get(server.url("/count"), {});
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(std::string(count->begin(), count->end()), "1");
}

}  // namespace
}  // namespace brevol::testing
