// Sample documents drawn end to end, layout then rasterise, and written as
// PNG files under printing-samples/ in the build folder for people to look
// at. Every text line, row and rule must appear whole and in order, as it is
// drawn on its own, nothing may be cut off at the bottom, and right-to-left
// lines must reach the right edge.
#include <algorithm>
#include <cmath>
#include <optional>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "payload_makers.h"
#include "png_file.h"
#include "printing/kitchen_ticket_layout.h"
#include "printing/label_layout.h"
#include "printing/receipt_layout.h"
#include "printing/report_layout.h"
#include "printing/sign_off.h"
#include "render_probe.h"

namespace brevol::printing {
namespace {

// Rows [top, bottom) and columns [left, right) where something must be drawn.
struct Band {
  std::string what;
  int top;
  int bottom;
  int left;
  int right;
  LineAlign align;
};

// The pieces a document is drawn from, each as a document of its own: one
// per text line, per two-column row and per rule.
std::vector<std::vector<Section>> pieces_of(const std::vector<Section>& sections) {
  std::vector<std::vector<Section>> out;
  for (const Section& section : sections) {
    if (const auto* lines = std::get_if<Lines>(&section)) {
      for (const TextLine& line : lines->lines) out.push_back({Lines{{line}}});
    } else if (!std::holds_alternative<Feed>(section)) {
      out.push_back({section});
    }
  }
  return out;
}

// The first row offset from `from` at which every inked dot of `piece` is
// inked in `document` too; none when there is no such place.
std::optional<int> place_of(const PackedBitmap& piece, const PackedBitmap& document, int from) {
  std::vector<std::pair<int, int>> dots;
  for (int y = 0; y < piece.height; ++y)
    for (int x = 0; x < piece.width_bytes * 8; ++x)
      if (probe::ink(piece, x, y)) dots.emplace_back(x, y);
  if (dots.empty()) return from;
  for (int offset = from; offset + dots.back().second < document.height; ++offset) {
    if (std::ranges::all_of(dots, [&](const auto& dot) { return probe::ink(document, dot.first, dot.second + offset); }))
      return offset;
  }
  return std::nullopt;
}

probe::Box ink_in(const PackedBitmap& bitmap, const Band& band) {
  probe::Box box;
  for (int y = band.top; y < band.bottom; ++y)
    for (int x = band.left; x < band.right; ++x) {
      if (!probe::ink(bitmap, x, y)) continue;
      if (box.empty()) box = {x, y, x, y};
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
    }
  return box;
}

std::filesystem::path sample_dir() {
  const std::filesystem::path dir = std::filesystem::path(BREVOL_BINARY_DIR) / "printing-samples";
  std::filesystem::create_directories(dir);
  return dir;
}

// Every piece is drawn whole and in order, as it looks on its own (only
// moved down), and nothing is cut off: the bottom margin stays white.
void check_and_write(const std::string& name, const std::vector<Section>& sections, PaperWidth paper) {
  SCOPED_TRACE(name);
  const PackedBitmap bitmap = probe::render_ok(sections, paper);
  ASSERT_EQ(bitmap.width_bytes, paper == PaperWidth::Mm80 ? 72 : 48);
  ASSERT_TRUE(probe::write_png(bitmap, (sample_dir() / (name + ".png")).string()));
  const int width = bitmap.width_bytes * 8;
  EXPECT_TRUE(ink_in(bitmap, {"bottom margin", bitmap.height - 8, bitmap.height, 0, width, LineAlign::Left}).empty());
  int next = 0;
  const std::vector<std::vector<Section>> pieces = pieces_of(sections);
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    const std::vector<Section>& piece = pieces[index];
    const PackedBitmap alone = probe::render_ok(piece, paper);
    const probe::Box box = probe::ink_box(alone);
    const std::optional<int> offset = place_of(alone, bitmap, next);
    ASSERT_TRUE(offset.has_value()) << "piece " << index << " of " << pieces.size();
    next = *offset + 1;
    // Right-to-left kitchen and report lines sit against the right edge
    // (their leading blanks stand at the right, so not flush with it).
    const auto* lines = std::get_if<Lines>(&piece.front());
    if (lines != nullptr && lines->lines.front().align == LineAlign::Right && !box.empty()) {
      EXPECT_LT(width - 1 - box.right, box.left) << lines->lines.front().text;
    }
  }
}

ReceiptPayload latin_receipt() {
  ReceiptPayload p;
  p.transaction_number = "1042";
  p.order_number = "A-17";
  p.date = "01/05/2024 12:41";
  p.cashier_name = "Mona";
  p.register_name = "Till 2";
  p.header_lines = {"12 Harbour Road", "Tel 01 234 567"};
  p.customer_name = "Sam Haddad";
  p.customer_phone = "+961 3 123 456";
  p.items = {make::receipt_item("Espresso", 2, "$2.50", "$5.00"),
             make::receipt_item("Club sandwich", 1, "$8.00", "$8.00")};
  p.items[1].modifiers = {"No tomato"};
  p.items[1].discount = "$0.80";
  p.items[1].discount_type = "10% staff";
  p.subtotal = "$13.00";
  p.discount = "-$0.80";
  p.tax = "$1.34";
  p.total = "$13.54";
  p.total_lbp = "1,211,830 LBP";
  p.exchange_rate = "1 USD = 89,500 LBP";
  p.payments = {{"Cash", "$13.54", "$20.00", "$6.46"}};
  p.loyalty_points_earned = "+13 points";
  p.footer_lines = {"Thank you!"};
  return p;
}

// An Arabic till: labels, names and the delivery ending in Arabic.
ReceiptPayload arabic_receipt() {
  ReceiptPayload p;
  p.transaction_number = "2051";
  p.date = "2024/05/01 13:05";
  p.cashier_name = "\u0645\u0646\u0649";  // Mona
  p.cashier_label = "\u0627\u0644\u0643\u0627\u0634\u064A\u0631";
  p.customer_label = "\u0627\u0644\u0632\u0628\u0648\u0646";
  p.customer_name = "\u0633\u0627\u0645\u064A";
  p.customer_phone = "+961 3 123 456";
  p.delivery_address =
      "\u0628\u064A\u0631\u0648\u062A\u060C \u0634\u0627\u0631\u0639 \u0627\u0644\u062D\u0645\u0631\u0627\u0621";
  p.order_type = "\u062A\u0648\u0635\u064A\u0644";  // delivery
  p.items = {make::receipt_item("\u0634\u0627\u064A", 2, "1.00", "2.00"),
             make::receipt_item("\u0641\u0644\u0627\u0641\u0644", 1.5, "4.00", "6.00")};
  p.subtotal = "8.00";
  p.subtotal_label = "\u0627\u0644\u0645\u062C\u0645\u0648\u0639 \u0627\u0644\u0641\u0631\u0639\u064A";
  p.total = "8.00";
  p.total_label = "\u0627\u0644\u0645\u062C\u0645\u0648\u0639";
  p.delivery_fee = "1.00";
  p.delivery_fee_label = "\u0631\u0633\u0645 \u0627\u0644\u062A\u0648\u0635\u064A\u0644";
  p.line_count_label = "\u0639\u062F\u062F \u0627\u0644\u0645\u0646\u062A\u062C\u0627\u062A: {{n}}";
  p.item_count_label = "\u0639\u062F\u062F \u0627\u0644\u0642\u0637\u0639: {{n}}";
  p.payments = {{"\u0646\u0642\u062F\u064A", "9.00", "10.00", "1.00"}};
  p.payment_label = "\u0627\u0644\u062F\u0641\u0639";
  p.tendered_label = "\u0627\u0644\u0645\u062F\u0641\u0648\u0639";
  p.change_label = "\u0627\u0644\u0628\u0627\u0642\u064A";
  p.footer_lines = {"\u0634\u0643\u0631\u0627\u064B \u0644\u0632\u064A\u0627\u0631\u062A\u0643\u0645"};
  return p;
}

TEST(DocumentSamples, Receipts) {
  ReceiptTemplateConfig latin;
  latin.business_name = "Harbour Cafe";
  latin.paper_width = PaperWidth::Mm80;
  check_and_write("receipt-latin-80mm", build_receipt_lines(latin_receipt(), latin), PaperWidth::Mm80);

  ReceiptTemplateConfig arabic;
  arabic.business_name = "\u0645\u0637\u0639\u0645 \u0627\u0644\u064A\u0627\u0633\u0645\u064A\u0646";
  check_and_write("receipt-arabic-80mm", build_receipt_lines(arabic_receipt(), arabic), PaperWidth::Mm80);
  check_and_write("receipt-arabic-58mm", build_receipt_lines(arabic_receipt(), arabic), PaperWidth::Mm58);
}

TEST(DocumentSamples, KitchenTickets) {
  KitchenTicketPayload latin;
  latin.order_reference = "Table 12";
  latin.order_type = "Dine in";
  latin.fired_at = "12:41";
  latin.items = {make::kitchen_item("Burger", 2, "Grill"), make::kitchen_item("Steak", 1, "Grill"),
                 make::kitchen_item("Lunch deal", 1, "Grill"), make::kitchen_item("Salad", 0.5, "Cold")};
  latin.items[0].modifiers = {"No onion", "Extra cheese"};
  latin.items[0].note = "Well done";
  latin.items[2].note = "No ice";
  latin.items[2].deal_groups = {{"Side", {"Fries"}}, {"Drink", {"Cola"}}};
  latin.note = "Allergy: nuts";
  check_and_write("kitchen-latin-80mm", build_kitchen_ticket_lines(latin), PaperWidth::Mm80);

  KitchenTicketPayload arabic;
  arabic.cancelled = true;
  arabic.order_reference = "\u0637\u0627\u0648\u0644\u0629 5";
  arabic.fired_at = "13:05";
  arabic.items = {make::kitchen_item("\u0641\u0644\u0627\u0641\u0644", 3, "\u0645\u0642\u0628\u0644\u0627\u062A"),
                  make::kitchen_item("\u0648\u062C\u0628\u0629 \u0639\u0627\u0626\u0644\u064A\u0629", 1)};
  arabic.items[0].modifiers = {"\u0628\u062F\u0648\u0646 \u0628\u0635\u0644"};
  arabic.items[0].note = "\u062D\u0627\u0631";
  arabic.items[1].deal_groups = {{{"\u0645\u0634\u0631\u0648\u0628\u0627\u062A",
                                   {"\u0639\u0635\u064A\u0631 \u0628\u0631\u062A\u0642\u0627\u0644"}}}};
  arabic.note = "\u0628\u0633\u0631\u0639\u0629";
  check_and_write("kitchen-arabic-cancelled-80mm", build_kitchen_ticket_lines(arabic), PaperWidth::Mm80);
}

TEST(DocumentSamples, Report) {
  const std::string arabic_sales = "\u0627\u0644\u0645\u0628\u064A\u0639\u0627\u062A";
  ReportPayload report{
      "Shift report",
      {"Till 2", "01/05/2024 08:00 - 16:00"},
      {{"Sales",
        {{ReportRow::LabelValue{"Cash", "$412.00", false}},
         {ReportRow::LabelValue{"Card", "$288.50", false}},
         {ReportRow::Separator{}},
         {ReportRow::Subtotal{"Net sales", "$700.50"}},
         {ReportRow::LabelValue{"Refunds", "-$12.00", true}}}},
       {arabic_sales,
        {{ReportRow::TableHeader{{"Item", "Qty", "Total"}}},
         {ReportRow::Table{{make::cell("Espresso"), make::cell("42"), make::cell("$105.00")}}},
         {ReportRow::Table{{make::cell("\u0634\u0627\u064A"), make::cell("17"), make::cell("$17.00")}}}}}},
      {"Printed by Mona"},
  };
  check_and_write("report-58mm", build_report_lines(report), PaperWidth::Mm58);
  check_and_write("report-80mm", build_report_lines(report), PaperWidth::Mm80);
}

TEST(DocumentSamples, Labels) {
  check_and_write("label-latin-58mm", build_label_lines(make::label("Olive oil 1 l", "6291041500213", "$12.50")),
                  PaperWidth::Mm58);
  check_and_write(
      "label-arabic-58mm",
      build_label_lines(make::label("\u0632\u064A\u062A \u0632\u064A\u062A\u0648\u0646 1 \u0644\u062A\u0631",
                                    std::nullopt, "12.50 $")),
      PaperWidth::Mm58);
  check_and_write("label-no-price-80mm", build_label_lines(make::label("Olive oil 1 l")), PaperWidth::Mm80);
}

TEST(SignOff, DrawnForThePaperUnlessHidden) {
  ReceiptPayload payload = latin_receipt();
  ReceiptTemplateConfig receipt_template;
  auto locks = probe::shared_fonts().lock();
  ASSERT_TRUE(locks);
  for (const PaperWidth paper : {PaperWidth::Mm58, PaperWidth::Mm80}) {
    receipt_template.paper_width = paper;
    auto image = render_sign_off_bitmap(payload, receipt_template, *locks->font_system, *locks->glyph_cache);
    ASSERT_TRUE(image) << image.error().display();
    ASSERT_TRUE(image->has_value());
    const PackedBitmap& bitmap = **image;
    EXPECT_EQ(bitmap.width_bytes, paper == PaperWidth::Mm80 ? 72 : 48);
    // Two lines of 18 (25.2 dots each) and a feed between the margins.
    ASSERT_EQ(bitmap.height, 75);
    EXPECT_FALSE(ink_in(bitmap, {"powered by", 8, 33, 0, bitmap.width_bytes * 8, LineAlign::Center}).empty());
    EXPECT_FALSE(ink_in(bitmap, {"address", 33, 58, 0, bitmap.width_bytes * 8, LineAlign::Center}).empty());
    EXPECT_TRUE(ink_in(bitmap, {"feed and margin", 59, 75, 0, bitmap.width_bytes * 8, LineAlign::Center}).empty());
    ASSERT_TRUE(probe::write_png(
        bitmap, (sample_dir() / (paper == PaperWidth::Mm80 ? "sign-off-80mm.png" : "sign-off-58mm.png")).string()));
  }
  payload.hidden_sections = {"poweredBy"};
  auto hidden = render_sign_off_bitmap(payload, receipt_template, *locks->font_system, *locks->glyph_cache);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->has_value());
}

}  // namespace
}  // namespace brevol::printing
