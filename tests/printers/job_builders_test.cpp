// The bytes of one copy of each document, read back the way a printer reads
// them: the raster images, the text-mode blocks between them and the cut.
#include "printers/job_builders.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "printers/direct_exchange.h"
#include "printing/payload_makers.h"
#include "raster_images.h"
#include "sample_receipt.h"

namespace brevol::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using printing::PaperWidth;
using namespace printers;

// The opening bytes of the text-mode block around a receipt's barcode. Tests search for them to
// tell whether the block was printed at all.
const Bytes barcode_block = {0x1B, 0x40, 0x1B, 0x64, 0x01, 0x1B, 0x61, 0x01};
// The tail every raster job ends with after its last image. It is compared whole, so a change to
// the feed or the cut breaks several tests at once.
const Bytes ending = {0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x03};

// The size check comes first, so a job shorter than the tail gives false instead of stepping
// before begin().
bool ends_with(const Bytes& bytes, const Bytes& tail) {
  return bytes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), bytes.end() - tail.size());
}

// Starts from the sample receipt with barcode data "INV-42" and no hidden sections. Passing
// nullopt gives a receipt without barcode data.
printing::ReceiptPayload receipt(std::optional<std::string> barcode = "INV-42",
                                 std::vector<std::string> hidden = {}) {
  printing::ReceiptPayload out = sample_receipt();
  out.barcode = std::move(barcode);
  out.hidden_sections = std::move(hidden);
  return out;
}

printing::ReceiptTemplateConfig receipt_template(PaperWidth paper, bool show_barcode = true) {
  printing::ReceiptTemplateConfig out;
  out.paper_width = paper;
  out.business_name = "Corner Cafe";
  out.show_barcode = show_barcode;
  return out;
}

class JobBuilders : public ::testing::Test {
 protected:
  printing::FontState fonts;
};

TEST_F(JobBuilders, AReceiptCopyIsLogoReceiptBarcodeSignOffAndCutInThatOrder) {
  // The logo's 2 and 3 must appear in the job as 2, 0, 3, 0 ahead of its six bytes exactly as
  // given, with no scaling of the bitmap.
  const printing::PackedBitmap logo{{0xFF, 0x00, 0x0F, 0xF0, 0xAA, 0x55}, 2, 3};
  auto job = receipt_job(receipt(), receipt_template(PaperWidth::Mm58), fonts, logo);
  ASSERT_TRUE(job.has_value()) << job.error().display();

  const Bytes start = {0x1B, 0x40, 0x1B, 0x61, 0x01, 0x1D, 0x76, 0x30, 0x00, 2, 0, 3, 0,
                       0xFF, 0x00, 0x0F, 0xF0, 0xAA, 0x55, 0x1B, 0x64, 0x02};
  ASSERT_GE(job->size(), start.size());
  EXPECT_EQ(Bytes(job->begin(), job->begin() + static_cast<std::ptrdiff_t>(start.size())), start);

  const auto images = raster_images(*job);
  // The images must come in a fixed order: index 0 is the logo, 1 the receipt and 2 the sign-off.
  ASSERT_EQ(images.size(), 3u);  // logo, receipt, sign-off
  EXPECT_EQ(images[1].width_bytes, 48u) << "the template's 58 mm";
  EXPECT_TRUE(images[1].ink_in_rows(0, images[1].height));
  EXPECT_EQ(images[2].width_bytes, 48u);
  // The bytes between the receipt image and the sign-off image must hold the barcode block,
  // starting with its opening and containing the data text.
  const Bytes between(job->begin() + static_cast<std::ptrdiff_t>(images[1].end),
                      job->begin() + static_cast<std::ptrdiff_t>(images[2].offset));
  ASSERT_GE(between.size(), barcode_block.size());
  EXPECT_EQ(Bytes(between.begin(), between.begin() + 8), barcode_block);
  EXPECT_TRUE(contains(between, Bytes{'I', 'N', 'V', '-', '4', '2'}));
  EXPECT_EQ(Bytes(job->begin() + static_cast<std::ptrdiff_t>(images[2].end), job->end()), ending);
}

// Hidden-section matching is exact: "Barcode" does not hide "barcode". Without barcode data the
// block's commands are left out entirely, not just its text.
TEST_F(JobBuilders, TheBarcodeBlockNeedsTheTemplateTheDataAndNoExactHiddenEntry) {
  struct Case {
    const char* name;
    bool show_barcode;
    std::vector<std::string> hidden;
    std::optional<std::string> barcode;
    bool printed;
  };
  const Case cases[] = {
      {"shown", true, {}, "INV-42", true},
      {"template hides it", false, {}, "INV-42", false},
      {"receipt hides it", true, {"barcode"}, "INV-42", false},
      {"another case hides nothing", true, {"Barcode"}, "INV-42", true},
      {"no data: not even the block's commands", true, {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto job = receipt_job(receipt(c.barcode, c.hidden), receipt_template(PaperWidth::Mm80, c.show_barcode), fonts,
                           std::nullopt);
    ASSERT_TRUE(job.has_value()) << c.name;
    EXPECT_EQ(contains(*job, barcode_block), c.printed) << c.name;
    // Without a logo the receipt's own image comes right after ESC @.
    const auto images = raster_images(*job);
    ASSERT_FALSE(images.empty()) << c.name;
    // Offset 2 means the image follows directly after the two initialise bytes checked at the
    // job's start.
    EXPECT_EQ(images[0].offset, 2u) << c.name;
    EXPECT_EQ(images[0].width_bytes, 72u) << c.name;
  }
}

TEST_F(JobBuilders, RasterDocumentsTakeThePrintersWidthAndEndWithTheCut) {
  const auto ticket = [] {
    printing::KitchenTicketPayload out;
    out.order_reference = "T-7";
    out.items = {printing::make::kitchen_item("Soup", 2)};
    return out;
  }();
  for (PaperWidth paper : {PaperWidth::Mm58, PaperWidth::Mm80}) {
    // Width in bytes of each image row: 72 for 80 mm paper and 48 for 58 mm.
    const std::size_t width = paper == PaperWidth::Mm80 ? 72 : 48;
    const std::vector<std::pair<const char*, JobBytes>> jobs = {
        {"report", report_job(printing::make::report("Z report", {"Shift 3"}), fonts, paper)},
        {"kitchen ticket", kitchen_ticket_job(ticket, fonts, paper)},
        {"label", label_job(printing::make::label("Tea", "SKU-1", "2.00"), fonts, paper)},
    };
    for (const auto& [name, job] : jobs) {
      ASSERT_TRUE(job.has_value()) << name;
      EXPECT_EQ(Bytes(job->begin(), job->begin() + 2), (Bytes{0x1B, 0x40})) << name;
      const auto images = raster_images(*job);
      ASSERT_EQ(images.size(), 1u) << name;
      EXPECT_EQ(images[0].offset, 2u) << name;
      EXPECT_EQ(images[0].width_bytes, width) << name;
      EXPECT_TRUE(ends_with(*job, ending)) << name;
    }
  }
}

TEST_F(JobBuilders, ALabelsCodeSitsBetweenItsImageAndTheCut) {
  const Bytes bare_tail = {0x1B, 0x40, 0x1B, 0x61, 0x01, 0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x03};
  // An absent code and a whitespace-only code must give the same bare tail, so blank codes are
  // treated as no code.
  for (const std::optional<std::string>& code : {std::optional<std::string>{}, std::optional<std::string>{"  \t "}}) {
    auto job = label_job(printing::make::label("Tea", code), fonts, PaperWidth::Mm58);
    ASSERT_TRUE(job.has_value());
    const auto images = raster_images(*job);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(Bytes(job->begin() + static_cast<std::ptrdiff_t>(images[0].end), job->end()), bare_tail);
  }
  // A code with surrounding spaces is still printed. The tail must contain SKU-1 and end with the
  // same cut as every other job.
  auto coded = label_job(printing::make::label("Tea", " SKU-1 "), fonts, PaperWidth::Mm58);
  ASSERT_TRUE(coded.has_value());
  const Bytes tail(coded->begin() + static_cast<std::ptrdiff_t>(raster_images(*coded)[0].end), coded->end());
  EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 5), (Bytes{0x1B, 0x40, 0x1B, 0x61, 0x01}));
  EXPECT_TRUE(contains(tail, Bytes{'S', 'K', 'U', '-', '1'}));
  EXPECT_TRUE(ends_with(tail, ending));
}

TEST_F(JobBuilders, RenderingFailuresComeBackUnchanged) {
  // With 1500 lines, the report is taller than the renderer accepts. The failure must come back as
  // a Render error with the renderer's own message.
  std::vector<std::string> lines(1500, "a line");
  auto tall = report_job(printing::make::report("Long", lines), fonts, PaperWidth::Mm80);
  ASSERT_FALSE(tall.has_value());
  EXPECT_EQ(tall.error().kind(), error::PrintError::Kind::Render);
  EXPECT_TRUE(tall.error().display().starts_with("Render error: Receipt too tall")) << tall.error().display();

  // A holder that failed while drawing leaves the lock unusable.
  printing::FontState broken_glyphs;
  try {
    auto held = broken_glyphs.lock_glyph_cache();
    throw std::runtime_error("drawing failed");
  } catch (const std::runtime_error&) {
  }
  // The receipt job needs the glyph cache lock. It must report the poisoned lock as a render
  // error, not throw.
  auto glyphs = receipt_job(receipt(), receipt_template(PaperWidth::Mm58), broken_glyphs, std::nullopt);
  ASSERT_FALSE(glyphs.has_value());
  EXPECT_EQ(glyphs.error().display(),
            "Render error: Glyph cache lock: poisoned lock: an earlier holder failed while holding it");

  // This poisons the fixture's own fonts, which gtest creates fresh for each test, so other tests
  // are not affected.
  try {
    auto held = fonts.lock_font_system();
    throw std::runtime_error("drawing failed");
  } catch (const std::runtime_error&) {
  }
  auto font_system = label_job(printing::make::label("Tea"), fonts, PaperWidth::Mm58);
  ASSERT_FALSE(font_system.has_value());
  EXPECT_EQ(font_system.error().display(),
            "Render error: Font system lock: poisoned lock: an earlier holder failed while holding it");
}

// The requested count is clamped to 1 through 10. For example, 0 prints 1, 11 prints 10, and
// 4,000,000,000 also prints 10 rather than producing a huge job. Every piece split back out must
// equal the single copy.
TEST(JobCopies, CopiesAreClampedToOneToTenEachWhole) {
  const Bytes copy = {0x1B, 0x40, 'x', 0x1D, 0x56, 0x42, 0x03};
  const std::pair<std::uint32_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {3, 3}, {10, 10}, {11, 10}, {25, 10},
                                                         {4'000'000'000u, 10}};
  for (const auto& [asked, printed] : cases) {
    const Bytes job = repeat_copies(copy, asked);
    const auto split = copies(job);
    ASSERT_EQ(split.size(), printed) << asked;
    for (const Bytes& one : split) EXPECT_EQ(one, copy) << asked;
  }
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// columns sets the length of both dash rules. width_line and connection_line are passed in already
// padded to that width.
Bytes expected_test_page(std::size_t columns, std::string_view width_line, std::string_view connection_line) {
  Bytes out = {0x1B, 0x40, 0x1B, 0x61, 0x01, 0x1D, 0x21, 0x11, 0x1B, 0x45, 0x01};
  auto add = [&out](const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); };
  add(text("Brevol POS\n"));
  add({0x1D, 0x21, 0x00, 0x1B, 0x45, 0x00});
  add(text("Test Print\n"));
  add(text(std::string(columns, '-') + "\n"));
  add({0x1B, 0x61, 0x00});
  add(text("If you can read this,\nyour printer is working!\n"));
  add(text(std::string(columns, '-') + "\n"));
  add(text(width_line));
  add(text(connection_line));
  add({0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x03});
  return out;
}

TEST(DirectExchangeBytes, TheTestPageIsExactForBothPaperWidths) {
  printing::PrinterConfig narrow;
  narrow.paper_width = PaperWidth::Mm58;
  narrow.connection_type = printing::ConnectionType::BluetoothSpp;
  narrow.copies = 5;  // plays no part
  // Each info line is padded to the full column count with the value flush right. For example,
  // "Paper Width:" (12 characters) plus 7 spaces plus "58mm (32 col)" (13 characters) makes 32.
  EXPECT_EQ(test_page(narrow), expected_test_page(32, "Paper Width:       58mm (32 col)\n",
                                                  "Connection:         BluetoothSpp\n"));
  printing::PrinterConfig wide;
  wide.paper_width = PaperWidth::Mm80;
  wide.connection_type = printing::ConnectionType::Network;
  EXPECT_EQ(test_page(wide),
            expected_test_page(48, "Paper Width:                       80mm (48 col)\n",
                               "Connection:                              Network\n"));
}

TEST(DirectExchangeBytes, TheDrawerKickIsInitialiseThenPinTwoFiftyOnFiveHundredOff) {
  for (PaperWidth paper : {PaperWidth::Mm58, PaperWidth::Mm80}) {
    printing::PrinterConfig config;
    config.paper_width = paper;
    // The same bytes are expected for both widths, so the drawer kick does not depend on the
    // paper.
    EXPECT_EQ(cash_drawer_kick(config), (Bytes{0x1B, 0x40, 0x1B, 0x70, 0x00, 0x19, 0xFA}));
  }
}

}  // namespace
}  // namespace brevol::testing
