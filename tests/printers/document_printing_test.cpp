// Receipts and raster documents from the payload to the loopback printer:
// the logo from a loopback HTTP server through the cache, the job's events,
// the copies, and the failures that skip the logo or stop the job before it
// exists.
#include "printers/document_printing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "event_recorder.h"
#include "fake_printer.h"
#include "printer_exchange.h"
#include "printing/http_get.h"
#include "printing/logo_images.h"
#include "printing/logo_server.h"
#include "printing/payload_makers.h"
#include "printing/raster.h"
#include "raster_images.h"
#include "sample_receipt.h"
#include "runtime/run_sync.h"
#include "support/log.h"
#include "testing/temp_dir.h"
#include "testing/test_limit.h"

namespace brevol::testing {
namespace {

using namespace std::chrono_literals;
using namespace printers;
using Bytes = std::vector<std::uint8_t>;
using printing::LogoSize;
using printing::PaperWidth;

// Every session starts with this preamble, so last_job skips exactly this many bytes.
const std::size_t preamble_size = printing::resync_preamble().size();

// A logo of 1000 × 500 pixels, white with a black band across its middle
// third: 240 × 120 dots at 80 mm, medium.
Bytes banded_logo() {
  // Rows with h/3 <= y < 2h/3 are black: for h = 500, rows 166 to 332, which scale to about rows
  // 40 to 80 of the 120-row logo.
  return printing::testing::png(1000, 500, printing::testing::rgba(1000, 500, {255, 255, 255, 255},
                                                                    [](int, int y, int, int h) {
                                                                      return y >= h / 3 && y < 2 * h / 3;
                                                                    }));
}

class DocumentPrinting : public ::testing::Test {
 protected:
  // served_ is declared before server_, so the directory exists when the server is built on it;
  // the logo written there is what /logo.png serves.
  DocumentPrinting() : server_(served_.path()) {
    std::ofstream(served_ / "logo.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(logo_.data()), static_cast<std::streamsize>(logo_.size()));
    log::Config config;
    config.to_stdout = false;
    config.file = data_ / "test.log";
    EXPECT_TRUE(log::init(config));
    printing::LogoLimits limits;
    // The short timeout makes /hang fail quickly and the byte cap makes /big fail; the cap's
    // number reappears in the expected warning.
    limits.download.total_timeout = 500ms;
    limits.download.max_body_bytes = 1'000'000;
    logos_.emplace(*printing::LogoCache::create(data_.path(), limits));
  }

  PrintServices services() {
    JobTiming timing;
    // Job sleeps return at once, so waits between steps cost no test time.
    timing.sleep = [](std::chrono::steady_clock::duration) -> asio::awaitable<void> { co_return; };
    timing.status_reply = 200ms;
    return {rt_, fonts_, jobs_, timing};
  }

  printing::ReceiptPayload receipt() { return sample_receipt(); }

  printing::ReceiptTemplateConfig with_logo(std::string url) {
    printing::ReceiptTemplateConfig out;
    out.paper_width = PaperWidth::Mm80;
    out.business_name = "Corner Cafe";
    out.show_logo = true;
    out.logo_size = LogoSize::Medium;
    out.logo_url = std::move(url);
    return out;
  }

  printing::PrinterConfig printer(std::uint32_t copies = 1) {
    printing::PrinterConfig config = network_printer(printer_.address());
    config.paper_width = PaperWidth::Mm58;  // a receipt takes its width from the template
    config.copies = copies;
    return config;
  }

  PrintResult print(printing::ReceiptPayload receipt, printing::ReceiptTemplateConfig receipt_template,
                    printing::PrinterConfig config) {
    return runtime::run_sync(
        rt_, print_receipt(services(), *logos_, std::move(receipt), std::move(receipt_template), std::move(config)),
        watchdog);
  }

  // The job's bytes of the last session, after the preamble.
  Bytes last_job(std::size_t sessions) {
    // The session must open with the preamble; trailing three-byte requests beginning 0x10 0x04
    // are then trimmed one by one from the end.
    EXPECT_TRUE(printer_.wait_for_sessions(sessions));
    const auto all = printer_.sessions();
    EXPECT_EQ(all.size(), sessions);
    const Bytes& session = all.back();
    EXPECT_EQ(Bytes(session.begin(), session.begin() + static_cast<std::ptrdiff_t>(preamble_size)),
              printing::resync_preamble());
    Bytes job(session.begin() + static_cast<std::ptrdiff_t>(preamble_size), session.end());
    // The status requests after the job are not part of it.
    while (job.size() >= 3 && job[job.size() - 3] == 0x10 && job[job.size() - 2] == 0x04) job.resize(job.size() - 3);
    return job;
  }

  // Requests the server had so far, the counting ones left out.
  int downloads() {
    auto count = printing::http_get(server_.url("/count"), {});
    // The server counts requests before the current one, earlier /count calls included, which
    // counted_ subtracts. After one logo fetch the first call reads 1 minus 0 and the next reads 2
    // minus 1. A failed request gives -1.
    return count ? std::stoi(std::string(count->begin(), count->end())) - counted_++ : -1;
  }

  std::string log_text() {
    log::flush();
    return brevol_testing::read_file(data_ / "test.log");
  }

  brevol_testing::TempDir served_;
  brevol_testing::TempDir data_;
  printing::testing::LogoServer server_;
  Bytes logo_ = banded_logo();
  runtime::Runtime rt_{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  printing::FontState fonts_;
  EventRecorder events_;
  // events_ is declared above jobs_, so its sink exists when the job state is built.
  PrintJobManagerState jobs_{events_.sink()};
  std::optional<printing::LogoCache> logos_;
  FakePrinter printer_;
  int counted_ = 0;
};

TEST_F(DocumentPrinting, AReceiptWithALogoReachesThePrinterAsOneJob) {
  const std::string url = server_.url("/logo.png");
  ASSERT_TRUE(print(receipt(), with_logo(url), printer()).has_value());

  const Bytes job = last_job(1);
  const auto images = raster_images(job);
  // The logo, then the receipt with the sign-off right under it (no barcode
  // between them, so their bands read as one image).
  ASSERT_EQ(images.size(), 2u);
  const RasterImage& logo = images[0];
  // Medium at 80 mm is 240 dots, 30 bytes across, and 500 pixel rows scale to 120. The band lands
  // near rows 40 to 80, so the checks leave a few rows of margin on each side.
  EXPECT_EQ(logo.width_bytes, 30u);
  EXPECT_EQ(logo.height, 120u);
  EXPECT_FALSE(logo.ink_in_rows(0, 35));
  EXPECT_TRUE(logo.ink_in_rows(45, 75));
  EXPECT_FALSE(logo.ink_in_rows(85, 120));
  // 72 bytes are 576 dots.
  EXPECT_EQ(images[1].width_bytes, 72u) << "the template's 80 mm, not the printer's 58 mm";
  EXPECT_TRUE(images[1].ink_in_rows(0, images[1].height));

  EXPECT_EQ(events_.statuses(), (std::vector<std::string>{"queued", "sending", "verifyingStatus", "success"}));
  EXPECT_EQ(events_.events().front().payload["description"], "Receipt #42");
  EXPECT_EQ(downloads(), 1);

  // The next receipt prints the same logo from the cache.
  ASSERT_TRUE(print(receipt(), with_logo(url), printer()).has_value());
  EXPECT_EQ(raster_images(last_job(2))[0].data, logo.data);
  EXPECT_EQ(downloads(), 1);
}

TEST_F(DocumentPrinting, ALogoThatCannotBeHadIsSkippedWithAWarning) {
  struct Case {
    std::string url;
    std::string warning;
  };
  // Each URL fails a different way: no answer within the timeout, a file target the client
  // refuses, a body over the cap, a 404, and text that is no URL, whose detail is not pinned, so
  // only the prefix is matched.
  const Case cases[] = {
      {server_.url("/hang"), "Logo printing failed, skipping: Network error: Operation timed out"},
      {server_.url("/to-file"), "Logo printing failed, skipping: Network error: Protocol \"file\" not supported"},
      {server_.url("/big?bytes=50000000"),
       "Logo printing failed, skipping: Network error: the response is larger than the 1000000 bytes allowed"},
      {server_.url("/missing"), "Logo printing failed, skipping: Network error: HTTP status 404"},
      {"not an address", "Logo printing failed, skipping: Network error: "},
  };
  std::size_t sessions = 0;
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(print(receipt(), with_logo(c.url), printer()).has_value()) << c.url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, brevol_testing::test_limit(60s)) << c.url;
    const auto images = raster_images(last_job(++sessions));
    ASSERT_FALSE(images.empty()) << c.url;
    // Offset 2 means the receipt's raster follows the job's first two bytes with no logo before
    // it.
    EXPECT_EQ(images[0].offset, 2u) << c.url << ": the receipt's own image comes first";
    EXPECT_EQ(images[0].width_bytes, 72u) << c.url;
    EXPECT_NE(log_text().find(c.warning), std::string::npos) << c.url << "\n" << log_text();
  }
}

TEST_F(DocumentPrinting, AfterALogoHostFailsTheNextReceiptsSkipItsLogoWithoutAskingOrWarningAgain) {
  const std::string url = server_.url("/hang");
  // A host that failed once is not asked again: three prints cause one download and one warning.
  for (std::size_t sessions = 1; sessions <= 3; ++sessions) {
    ASSERT_TRUE(print(receipt(), with_logo(url), printer()).has_value()) << sessions;
    EXPECT_EQ(raster_images(last_job(sessions))[0].width_bytes, 72u) << sessions << ": no logo";
  }
  EXPECT_EQ(downloads(), 1);
  const std::string warning = "Logo printing failed, skipping: Network error: Operation timed out";
  const std::string text = log_text();
  const std::size_t first = text.find(warning);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
}

TEST_F(DocumentPrinting, NoLogoIsAskedForWhenTheReceiptOrTemplateLeavesItOut) {
  const std::string url = server_.url("/logo.png");
  auto hidden = receipt();
  hidden.hidden_sections = {"logo"};
  auto not_shown = with_logo(url);
  not_shown.show_logo = false;
  auto no_address = with_logo(url);
  no_address.logo_url.reset();
  auto other_case = receipt();
  other_case.hidden_sections = {"Logo"};

  ASSERT_TRUE(print(hidden, with_logo(url), printer()).has_value());
  ASSERT_TRUE(print(receipt(), not_shown, printer()).has_value());
  ASSERT_TRUE(print(receipt(), no_address, printer()).has_value());
  EXPECT_EQ(downloads(), 0);
  // Nothing was written to the cache directory either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logos_->dir()), {}), 0);
  EXPECT_EQ(log_text().find("Logo printing failed"), std::string::npos);

  ASSERT_TRUE(print(other_case, with_logo(url), printer()).has_value());
  EXPECT_EQ(downloads(), 1) << "only the exact entry hides the logo";
  // Three earlier prints make this the fourth session; its first image is the 120-row logo.
  EXPECT_EQ(raster_images(last_job(4))[0].height, 120u);
}

TEST_F(DocumentPrinting, CopiesAreClampedAndEachIsWhole) {
  // Asked copies map to printed ones: 0 rises to 1 and 25 is capped at 10.
  const std::pair<std::uint32_t, std::size_t> cases[] = {{0, 1}, {25, 10}};
  std::size_t sessions = 0;
  for (const auto& [asked, printed] : cases) {
    BuildCopy build = [](printing::FontState& fonts) {
      return label_job(printing::make::label("Tea", "SKU-1"), fonts, PaperWidth::Mm58);
    };
    auto done = runtime::run_sync(rt_, print_document(services(), "Label: Tea", printer(asked), build), watchdog);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    const Bytes job = last_job(++sessions);
    const auto split = copies(job);
    ASSERT_EQ(split.size(), printed) << asked;
    for (const Bytes& copy : split) {
      EXPECT_EQ(Bytes(copy.begin(), copy.begin() + 2), (Bytes{0x1B, 0x40})) << asked;
      EXPECT_EQ(copy, split.front()) << asked;
    }
    // Copies lie back to back with nothing between them, each a whole job starting with ESC @.
    EXPECT_EQ(split.front().size() * printed, job.size()) << asked;
  }
}

TEST_F(DocumentPrinting, ARenderingFailureLeavesNoJobAndSendsNothing) {
  auto tall = receipt();
  // 1500 footer lines make the receipt too tall, so rendering fails before any job exists.
  tall.footer_lines = std::vector<std::string>(1500, "Thank you");
  auto refused = print(tall, with_logo(server_.url("/logo.png")), printer());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("Render error: Receipt too tall")) << refused.error().display();

  BuildCopy report = [](printing::FontState& fonts) {
    return report_job(printing::make::report("Z", std::vector<std::string>(1500, "row")), fonts, PaperWidth::Mm80);
  };
  auto also_refused = runtime::run_sync(rt_, print_document(services(), "Report: Z", printer(), report), watchdog);
  ASSERT_FALSE(also_refused.has_value());
  EXPECT_EQ(also_refused.error().kind(), error::PrintError::Kind::Render);

  // A render failure leaves no trace: no events, no recent jobs and no printer session.
  EXPECT_TRUE(events_.events().empty());
  auto recent = runtime::run_sync(
      rt_,
      [](PrintJobManagerState& jobs) -> asio::awaitable<std::size_t> {
        co_return (co_await jobs.get_or_init())->recent_jobs().size();
      }(jobs_),
      watchdog);
  EXPECT_EQ(recent, 0u);
  EXPECT_TRUE(printer_.sessions().empty());
}

}  // namespace
}  // namespace brevol::testing
