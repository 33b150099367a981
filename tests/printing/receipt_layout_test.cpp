/*
 * Checks build_receipt_lines by rendering its result through section_text::of into one string per
 * section and comparing the result with an expected document. base_payload gives a one-item
 * receipt, and base_with surrounds the sections a case changes with that receipt's fixed
 * separators, totals and counts. Each Case mutates a fresh payload and a default template before
 * the build, so cases cannot affect each other. The tests cover the sale block, the delivery
 * ending, item detail lines, totals, payments and count labels, and which hidden_sections entries
 * suppress which lines.
 */
#include "printing/receipt_layout.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payload_makers.h"
#include "section_text.h"

namespace brevol::printing {
namespace {

using Doc = std::vector<std::string>;

// Unicode left-to-right isolate and pop directional isolate; the layout wraps phone numbers in
// them so the number keeps its character order whatever the surrounding text direction.
const std::string lri = "\u2066";
const std::string pdi = "\u2069";

// One tea (2 × 1.50), nothing optional, no business name.
ReceiptPayload base_payload() {
  ReceiptPayload payload;
  payload.transaction_number = "T-1";
  payload.date = "D";
  payload.items = {make::receipt_item("Tea", 2, "1.50", "3.00")};
  payload.subtotal = "3.00";
  payload.total = "3.00";
  return payload;
}

// Expected renderings of base_payload's sections, reused by every case that leaves them unchanged.
const std::string sale = "[C24b:#T-1][C24:D]";
const std::string tea = "cols[L24:Tea][E24:3.00]";
const std::string tea_detail = "[L18:2 x 1.50]";
const std::string subtotal = "cols[L24:Subtotal][E24:3.00]";
const std::string total = "cols[L28b:Total][E28b:3.00]";
const std::string products = "[C24:Number of products: 1]";
// The products line counts item lines (one), while the items line sums quantities (two).
const std::string items = "[C24:Number of items: 2]";

// `before_totals` (the document up to its items), then the base receipt's
// separator, totals and counts, then `after_counts`.
Doc base_with(Doc before_totals, Doc after_counts = {"---", "---", "feed"}) {
  Doc doc = std::move(before_totals);
  // The fixed middle: the separator after the items, subtotal, total and both count lines.
  for (const std::string& part : {std::string("---"), subtotal, total, products, items}) doc.push_back(part);
  doc.insert(doc.end(), after_counts.begin(), after_counts.end());
  return doc;
}

struct Case {
  std::string name;
  std::function<void(ReceiptPayload&, ReceiptTemplateConfig&)> change;
  Doc expected;
};

// Each case starts from base_payload and an empty template, so only its own change applies; the
// case name tags any failure.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ReceiptPayload payload = base_payload();
    ReceiptTemplateConfig receipt_template;
    c.change(payload, receipt_template);
    EXPECT_EQ(section_text::of(build_receipt_lines(payload, receipt_template)), c.expected) << c.name;
  }
}

TEST(ReceiptLayout, TheSaleBlockAndWhatHidesItsLines) {
  run({
      {"only the required fields", [](auto&, auto&) {}, base_with({sale, "---", tea, tea_detail})},
      {"business name, header and footer lines",
       [](ReceiptPayload& p, ReceiptTemplateConfig& t) {
         t.business_name = "Cafe Nour";
         p.header_lines = {"Main St 1", "VAT 123"};
         p.footer_lines = {"Thank you"};
       },
       base_with({"[C32b:Cafe Nour]", "[C24:Main St 1][C24:VAT 123]", sale, "---", tea, tea_detail},
                 {"---", "---", "[C24:Thank you]", "feed"})},
      {"business name hidden, empty header and footer lists",
       [](ReceiptPayload& p, ReceiptTemplateConfig& t) {
         t.business_name = "Cafe Nour";
         // "businessName" in hidden_sections hides the template's business name even when one is
         // set.
         p.hidden_sections = {"businessName"};
         // An engaged but empty list prints the same as an absent one: no section at all.
         p.header_lines.emplace();
         p.footer_lines.emplace();
       },
       base_with({sale, "---", tea, tea_detail})},
      {"every line of the sale block, in order",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         // The expected string fixes the block's order, which does not follow the order in which
         // these fields are set.
         p.legal_number = "Invoice No. 55";
         p.legal_number_note = "Simplified";
         p.legal_number_dates = {"Issued 1 May", "Due 2 May"};
         p.order_number = "17";
         p.register_name = "Till 2";
         p.cashier_name = "Mona";
         p.customer_name = "Sam";
         // The phone joins the customer line in parentheses, wrapped in the isolate marks.
         p.customer_phone = "+961 1 234";
         p.customer_email = "sam@example.com";
         p.customer_tax_id = "TX9";
         p.customer_address = "Hamra St";
         // is_return adds the return label between stars at the end of the block, before the order
         // type.
         p.is_return = true;
         p.order_type = "Takeaway";
       },
       base_with({"[C28b:Invoice No. 55][C24:Simplified][C24:Issued 1 May][C24:Due 2 May][C28b:Order 17]"
                  "[C24b:#T-1][C24:D][C18:Register: Till 2 | Cashier: Mona][C18:Customer: Sam (" +
                      lri + "+961 1 234" + pdi +
                      ")][C18:sam@example.com][C18:Customer: Tax ID TX9][C18:Hamra St][C24b:*** RETURN ***]"
                      "[C24:Takeaway]",
                  "---", tea, tea_detail})},
      {"the hideable lines hidden",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.order_number = "17";
         p.register_name = "Till 2";
         p.customer_name = "Sam";
         p.order_type = "Takeaway";
         // Hiding every line leaves the first section present but empty, so the separators after
         // it keep their place.
         p.hidden_sections = {"orderNumber", "transactionNumber", "dateTime", "register", "customer", "orderType"};
       },
       base_with({"", "---", tea, tea_detail})},
      {"a note and dates without a legal number print nothing",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         // The note and dates print only together with a legal number; without one they are
         // dropped.
         p.legal_number_note = "Simplified";
         p.legal_number_dates = {"Issued 1 May"};
       },
       base_with({sale, "---", tea, tea_detail})},
      {"register hidden: the cashier part alone",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.register_name = "Till 2";
         p.cashier_name = "Mona";
         // Hiding "register" drops only the register part; the cashier keeps the line, which joins
         // both with " | " when both show.
         p.hidden_sections = {"register"};
       },
       base_with({sale + "[C18:Cashier: Mona]", "---", tea, tea_detail})},
      {"register hidden and no cashier: no line",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.register_name = "Till 2";
         p.hidden_sections = {"register"};
       },
       base_with({sale, "---", tea, tea_detail})},
      {"register without cashier", [](ReceiptPayload& p, ReceiptTemplateConfig&) { p.register_name = "Till 2"; },
       base_with({sale + "[C18:Register: Till 2]", "---", tea, tea_detail})},
      {"names are compared exactly; repeats change nothing more",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.customer_name = "Sam";
         // Matching is exact and case-sensitive: only the plain "customer" entry hides the
         // customer line, the other spellings match nothing, and its repeats add nothing.
         p.hidden_sections = {"Customer", "DATETIME", "customer ", "customer", "customer"};
       },
       base_with({sale, "---", tea, tea_detail})},
      {"a phone without a customer name prints nowhere",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) { p.customer_phone = "555"; },
       base_with({sale, "---", tea, tea_detail})},
      {"an empty transaction number and an empty date",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         // An empty transaction number drops its line, while an empty date still gives an empty
         // line.
         p.transaction_number = "";
         p.date = "";
       },
       base_with({"[C24:]", "---", tea, tea_detail})},
      {"labels in the payload's language",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.order_number = "9";
         // Labels are taken from the payload, so a receipt in another language needs only new
         // label strings.
         p.order_label = "Commande";
         p.is_return = true;
         p.return_label = "RETOUR";
       },
       base_with({"[C28b:Commande 9]" + sale + "[C24b:*** RETOUR ***]", "---", tea, tea_detail})},
  });
}

TEST(ReceiptLayout, DeliveryEndingWithAndWithoutAddress) {
  run({
      {"customer and phone without delivery: the phone in the customer line",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.customer_name = "Sam";
         // Without a delivery address the phone stays in the customer line.
         p.customer_phone = "03 123";
         p.footer_lines = {"Bye"};
       },
       base_with({sale + "[C18:Customer: Sam (" + lri + "03 123" + pdi + ")]", "---", tea, tea_detail},
                 {"---", "---", "[C24:Bye]", "feed"})},
      {"with a delivery address: the phone moves to the ending",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.customer_name = "Sam";
         p.customer_phone = "03 123";
         // With a delivery address the customer line loses the phone, which prints after the
         // address in an ending section closed by a separator before the footer.
         p.delivery_address = "Bliss St, 3rd floor";
         p.footer_lines = {"Bye"};
       },
       base_with(
           {sale + "[C18:Customer: Sam]", "---", tea, tea_detail},
           {"---", "---", "[L24:Bliss St, 3rd floor][L48b:" + lri + "03 123" + pdi + "]", "---", "[C24:Bye]", "feed"})},
      {"a delivery address without a phone",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) { p.delivery_address = "Bliss St"; },
       base_with({sale, "---", tea, tea_detail}, {"---", "---", "[L24:Bliss St]", "---", "feed"})},
      {"loyalty before the delivery ending",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.delivery_address = "Bliss St";
         // Loyalty values get their own section, placed before the delivery ending and followed by
         // a separator.
         p.loyalty_points_earned = "+12";
         p.loyalty_tier = "Gold";
       },
       base_with({sale, "---", tea, tea_detail},
                 {"---", "---", "[C24:+12][C24:Gold]", "---", "[L24:Bliss St]", "---", "feed"})},
      {"loyalty balance alone",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) { p.loyalty_points_balance = "Points: 340"; },
       base_with({sale, "---", tea, tea_detail}, {"---", "---", "[C24:Points: 340]", "---", "feed"})},
  });
}

TEST(ReceiptLayout, ItemsAndTheirDetailLines) {
  run({
      {"no items: two separators follow each other",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) { p.items.clear(); },
       {sale, "---", "---", subtotal, total, "[C24:Number of products: 0]", "[C24:Number of items: 0]", "---", "---",
        "feed"}},
      {"every detail of an item, in order",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         // A reference into the single item, so the edits reach the payload that gets built.
         ReceiptItem& item = p.items[0];
         // The secondary total gets a columns row with an empty left cell right after the item
         // row.
         item.secondary_total = "270,000 LBP";
         item.sku = "SKU-7";
         // SKU and variant join the quantity line, separated by " / ".
         item.variant = "Large, Mint";
         item.modifiers = {"No sugar", "Extra lemon"};
         item.note = "Very hot";
         item.serials = {"SN 1", "Warranty 1y"};
         // The discount prints with a leading minus, followed by discount_type when one is given.
         item.discount = "0.50";
         item.discount_type = "10% staff";
       },
       base_with({sale, "---", tea, "cols[L18:][E18:270,000 LBP]", "[L18:SKU-7 / Large, Mint / 2 x 1.50]",
                  "[L18:No sugar]", "[L18:Extra lemon]", "[L18:Very hot]", "[L18:SN 1]", "[L18:Warranty 1y]",
                  "[L18:-0.50 10% staff]"})},
      {"a discount without its words, a variant without a code",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.items[0].variant = "Small";
         p.items[0].discount = "0.50";
       },
       base_with({sale, "---", tea, "[L18:Small / 2 x 1.50]", "[L18:-0.50]"})},
      {"empty lists of modifiers and serials add nothing",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         // Engaged but empty lists print nothing, the same as absent ones.
         p.items[0].modifiers.emplace();
         p.items[0].serials.emplace();
       },
       base_with({sale, "---", tea, tea_detail})},
  });
}

TEST(ReceiptLayout, TotalsRows) {
  run({
      {"every total row, in order",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         // The rows keep a fixed order; the exchange rate is a centred line after the LBP total
         // and before the counts.
         p.discount = "-0.30";
         p.tax = "0.27";
         p.delivery_fee = "1.00";
         p.rounding = "0.03";
         p.total_lbp = "355,000";
         p.exchange_rate = "1 USD = 89,500 LBP";
       },
       {sale, "---", tea, tea_detail, "---", subtotal, "cols[L24:Discount][E24:-0.30]", "cols[L24:Tax][E24:0.27]",
        "cols[L24:Delivery Fee][E24:1.00]", "cols[L24:Rounding][E24:0.03]", total, "cols[L24:Total (LBP)][E24:355,000]",
        "[C18:1 USD = 89,500 LBP]", products, items, "---", "---", "feed"}},
      {"subtotal and both counts hidden",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         // Hiding the subtotal and both counts leaves the total alone between the separators.
         p.hidden_sections = {"subtotal", "lineCount", "itemCount"};
       },
       {sale, "---", tea, tea_detail, "---", total, "---", "---", "feed"}},
  });
}

TEST(ReceiptLayout, PaymentsTenderedAndChange) {
  // Everything up to and including the separator after the counts; cases differ only in the
  // payment rows that follow.
  const Doc head = {sale, "---", tea, tea_detail, "---", subtotal, total, products, items, "---"};
  // The payment rows are followed by one separator and the feed; with no rows, doc({}) leaves two
  // separators in a row.
  auto doc = [&head](Doc payments) {
    Doc out = head;
    out.insert(out.end(), payments.begin(), payments.end());
    out.push_back("---");
    out.push_back("feed");
    return out;
  };
  run({
      {"two payments, the second with tendered and change",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         // Each split is method, amount, tendered, change; rows group by kind, with all method
         // rows, then all tendered rows, then all change rows.
         p.payments = {{"Card", "1.00", "1.00", std::nullopt}, {"Cash", "2.00", "5.00", "3.00"}};
         p.change = "9.99";  // not printed: a payment carries its change
       },
       doc({"[L24b:Payment]", "cols[L24:Card][E24:1.00]", "cols[L24:Cash][E24:2.00]", "cols[L24:Tendered][E24:1.00]",
            "cols[L24:Tendered][E24:5.00]", "cols[L24b:Change][E24b:3.00]"})},
      {"one payment without change: the sale's change after its tendered row",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.payments = {{"Cash", "3.00", "5.00", std::nullopt}};
         // A lone payment without its own change makes the sale's change print in its place, after
         // the tendered row.
         p.change = "2.00";
       },
       doc({"[L24b:Payment]", "cols[L24:Cash][E24:3.00]", "cols[L24:Tendered][E24:5.00]",
            "cols[L24b:Change][E24b:2.00]"})},
      {"change hidden: neither the payments' nor the sale's",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.payments = {{"Cash", "3.00", "5.00", "2.00"}, {"Card", "1", std::nullopt, std::nullopt}};
         p.change = "2.00";
         // "change" hides both the payments' change and the sale's; the method and tendered rows
         // remain.
         p.hidden_sections = {"change"};
       },
       doc({"[L24b:Payment]", "cols[L24:Cash][E24:3.00]", "cols[L24:Card][E24:1]", "cols[L24:Tendered][E24:5.00]"})},
      {"a hidden payment change still keeps the sale's change out",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.payments = {{"Cash", "3.00", std::nullopt, "2.00"}};
         p.change = "2.00";
         // Even with the payment's change hidden, the sale's change does not take its place; with
         // methods hidden and no tendered value, no payment rows are left.
         p.hidden_sections = {"change", "paymentMethod"};
       },
       doc({})},
      {"method rows hidden, tendered kept",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.payments = {{"Cash", "3.00", "5.00", "2.00"}};
         // Hiding "paymentMethod" drops the heading as well as the method rows.
         p.hidden_sections = {"paymentMethod"};
       },
       doc({"cols[L24:Tendered][E24:5.00]", "cols[L24b:Change][E24b:2.00]"})},
      {"tendered hidden",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.payments = {{"Cash", "3.00", "5.00", "2.00"}};
         // Hiding "tendered" drops only the tendered rows.
         p.hidden_sections = {"tendered"};
       },
       doc({"[L24b:Payment]", "cols[L24:Cash][E24:3.00]", "cols[L24b:Change][E24b:2.00]"})},
      {"no payments: the sale's change is not printed",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) { p.change = "2.00"; }, doc({})},
      {"labels from the payload",
       [](ReceiptPayload& p, ReceiptTemplateConfig&) {
         p.payments = {{"Cash", "3.00", "5.00", "2.00"}};
         p.payment_label = "Paiement";
         p.tendered_label = "Remis";
         p.change_label = "Rendu";
       },
       doc({"[L24b:Paiement]", "cols[L24:Cash][E24:3.00]", "cols[L24:Remis][E24:5.00]",
            "cols[L24b:Rendu][E24b:2.00]"})},
  });
}

TEST(ReceiptLayout, CountsAndTheirLabels) {
  struct Count {
    std::vector<double> quantities;
    std::string item_count_label;
    std::string line_count_label;
    std::string products;  // the two count lines
    std::string items;
  };
  // Each exact "{{n}}" is replaced: with one line "{{{n}}" gives "{" + "1" = "{1", and with
  // quantity 2 "{{n}}{{n}}}" gives "22}"; "{ {n}}" and "{{N}}" hold no exact marker and print
  // unchanged.
  const std::vector<Count> cases = {
      {{1.5, 1.5},
       "Number of items: {{n}}",
       "Number of products: {{n}}",
       "Number of products: 2",
       "Number of items: 3"},
      {{0.1, 0.2}, "{{n}}", "{{n}}", "2", "0.30000000000000004"},
      {{-1}, "{{n}}", "{{n}}", "1", "-1"},
      {{2}, "{{n}} pcs, {{n}}!", "Lines", "Lines", "2 pcs, 2!"},
      {{2}, "{{n}}{{n}}}", "{{{n}}", "{1", "22}"},
      {{2}, "{ {n}}", "{{N}}", "{{N}}", "{ {n}}"},
      {{1e19}, "{{n}}", "{{n}}", "1", "9223372036854775807"},
      {{9223372036854775808.0}, "{{n}}", "{{n}}", "1", "9223372036854775807"},
      {{-9223372036854775808.0}, "{{n}}", "{{n}}", "1", "-9223372036854775808"},
      {{-1e19, -1e19}, "{{n}}", "{{n}}", "2", "-9223372036854775808"},
      {{1e300, 1e300}, "{{n}}", "{{n}}", "2", "9223372036854775807"},
      {{4503599627370495.5}, "{{n}}", "{{n}}", "1", "4503599627370495.5"},
      {{1e308, 1e308}, "{{n}}", "{{n}}", "2", "inf"},
  };
  // The item count is the sum of quantities: 0.1 + 0.2 prints as 0.30000000000000004, whole sums
  // beyond the signed 64-bit range print as its limits (1e19 gives 9223372036854775807), a
  // fraction keeps its digits, and 1e308 + 1e308 prints as inf.
  for (const Count& c : cases) {
    ReceiptPayload payload = base_payload();
    payload.items.clear();
    for (double quantity : c.quantities) payload.items.push_back(make::receipt_item("x", quantity, "1", "1"));
    payload.item_count_label = c.item_count_label;
    payload.line_count_label = c.line_count_label;
    const Doc doc = section_text::of(build_receipt_lines(payload, {}));
    // The last five sections are the two count lines, two separators and the feed; this holds only
    // because these payloads add no payments, footer or loyalty.
    const std::size_t count_line = doc.size() - 5;
    EXPECT_EQ(doc[count_line], "[C24:" + c.products + "]") << c.items;
    EXPECT_EQ(doc[count_line + 1], "[C24:" + c.items + "]") << c.items;
  }
  ReceiptPayload negative = base_payload();
  negative.items[0].quantity = -1;
  // doc[3] is the item's detail line; a negative quantity prints with its sign.
  EXPECT_EQ(section_text::of(build_receipt_lines(negative, {}))[3], "[L18:-1 x 1.50]");
}

}  // namespace
}  // namespace brevol::printing
