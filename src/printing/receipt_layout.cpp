/*
 * Turns a ReceiptPayload and the template into the ordered Sections a receipt prints: single
 * lines, multi-line blocks, two-column rows, separators and a closing feed. build_receipt_lines
 * fixes the order of the parts and calls one helper for each. Texts go out as they stand; only
 * item quantities are formatted here, and hides decides which named blocks are left out.
 */
#include "printing/receipt_layout.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "printing/number_text.h"

namespace brevol::printing {
namespace {

// Phone numbers are wrapped in LRI … PDI so that they stay one left-to-right
// run inside a right-to-left line.
constexpr std::string_view lri = "\u2066";
constexpr std::string_view pdi = "\u2069";

std::string isolated_phone(std::string_view phone) { return fmt::format("{}{}{}", lri, phone, pdi); }

TextLine line(std::string text, float size, bool bold, LineAlign align) {
  return TextLine{std::move(text), size, bold, align};
}
TextLine centred(std::string text, float size, bool bold = false) {
  return line(std::move(text), size, bold, LineAlign::Center);
}
TextLine left(std::string text, float size, bool bold = false) {
  return line(std::move(text), size, bold, LineAlign::Left);
}

Section one_line(TextLine text) { return Lines{{std::move(text)}}; }

// Replaces each "{{n}}" with count, so "Items: {{n}}" with "3" gives "Items: 3"; a label without
// the placeholder comes back unchanged.
std::string with_count(std::string_view label, std::string_view count) {
  std::string out;
  constexpr std::string_view placeholder = "{{n}}";
  std::size_t from = 0;
  // The search resumes in label after the last match, so a count that itself holds "{{n}}" is
  // never expanded again.
  for (std::size_t at = label.find(placeholder); at != std::string_view::npos; at = label.find(placeholder, from)) {
    out.append(label.substr(from, at - from)).append(count);
    from = at + placeholder.size();
  }
  out.append(label.substr(from));
  return out;
}

// A whole sum is written as a 64-bit integer, saturating at the ends of its
// range; any other sum like a single quantity.
std::string total_quantity_text(const std::vector<ReceiptItem>& items) {
  // Under IEEE addition, adding any first quantity to negative zero gives that quantity exactly,
  // signed zero included; an empty list still prints "0".
  double sum = -0.0;
  for (const ReceiptItem& item : items) sum += item.quantity;
  // Fractional sums, NaN and infinities go to shortest_decimal. The test allows only an absolute
  // error below epsilon, so quantities 0.1 and 0.2 give "0.30000000000000004".
  if (!(std::abs(sum - std::trunc(sum)) < std::numeric_limits<double>::epsilon())) return shortest_decimal(sum);
  // 2^63 is exact as a double, and -2^63 itself falls to the else branch and converts exactly, so
  // only values outside the int64 range saturate.
  constexpr double two_to_63 = 9223372036854775808.0;
  std::int64_t whole = 0;
  if (sum >= two_to_63)
    whole = std::numeric_limits<std::int64_t>::max();
  else if (sum < -two_to_63)
    whole = std::numeric_limits<std::int64_t>::min();
  else
    whole = static_cast<std::int64_t>(sum);
  return std::to_string(whole);
}

// Gathers the sale's heading lines into one Lines section, in the order of the checks below. hides
// removes the order number, transaction number, date, register, customer line and order type by
// name.
Lines sale_block(const ReceiptPayload& p) {
  Lines block;
  auto& lines = block.lines;
  // The legal number's note and dates are printed only under it.
  if (p.legal_number) {
    lines.push_back(centred(*p.legal_number, 28, true));
    if (p.legal_number_note) lines.push_back(centred(*p.legal_number_note, 24));
    for (const std::string& date : p.legal_number_dates) lines.push_back(centred(date, 24));
  }
  if (p.order_number && !p.hides("orderNumber"))
    lines.push_back(centred(fmt::format("{} {}", p.order_label, *p.order_number), 28, true));
  // Skipped when empty; otherwise prefixed with "#", so "1042" prints "#1042".
  if (!p.transaction_number.empty() && !p.hides("transactionNumber"))
    lines.push_back(centred(fmt::format("#{}", p.transaction_number), 24, true));
  if (!p.hides("dateTime")) lines.push_back(centred(p.date, 24));

  // Register and cashier share one line, joined by " | " when both are present: "<register label>:
  // <name> | <cashier label>: <name>".
  std::string staff;
  if (p.register_name && !p.hides("register")) staff = fmt::format("{}: {}", p.register_label, *p.register_name);
  if (!p.cashier_name.empty()) {
    if (!staff.empty()) staff += " | ";
    staff += fmt::format("{}: {}", p.cashier_label, p.cashier_name);
  }
  if (!staff.empty()) lines.push_back(centred(std::move(staff), 18));

  // Without a delivery address the phone, wrapped in isolate marks, follows the name in
  // parentheses: "<label>: <name> (<phone>)".
  if (p.customer_name && !p.hides("customer")) {
    // With a delivery the phone goes to the delivery ending instead.
    if (p.customer_phone && !p.delivery_address)
      lines.push_back(centred(
          fmt::format("{}: {} ({})", p.customer_label, *p.customer_name, isolated_phone(*p.customer_phone)), 18));
    else
      lines.push_back(centred(fmt::format("{}: {}", p.customer_label, *p.customer_name), 18));
  }
  // Email, tax ID and address print whenever they are present, each centred at size 18.
  if (p.customer_email) lines.push_back(centred(*p.customer_email, 18));
  if (p.customer_tax_id)
    lines.push_back(centred(fmt::format("{}: {} {}", p.customer_label, p.tax_id_label, *p.customer_tax_id), 18));
  if (p.customer_address) lines.push_back(centred(*p.customer_address, 18));
  if (p.is_return) lines.push_back(centred(fmt::format("*** {} ***", p.return_label), 24, true));
  if (p.order_type && !p.hides("orderType")) lines.push_back(centred(*p.order_type, 24));
  return block;
}

// Pushes one Section for each printed line of an item. With sku "A1", no variant, quantity 2 and
// price "3.00", the detail line reads "A1 / 2 x 3.00".
void add_item(std::vector<Section>& out, const ReceiptItem& item) {
  out.push_back(two_col(item.name, item.total, false, 24));
  if (item.secondary_total) out.push_back(two_col("", *item.secondary_total, false, 18));
  std::string detail;
  for (const auto* part : {&item.sku, &item.variant})
    if (*part) detail += **part + " / ";
  detail += fmt::format("{} x {}", shortest_decimal(item.quantity), item.price);
  out.push_back(one_line(left(std::move(detail), 18)));
  if (item.modifiers)
    for (const std::string& modifier : *item.modifiers) out.push_back(one_line(left(modifier, 18)));
  if (item.note) out.push_back(one_line(left(*item.note, 18)));
  if (item.serials)
    for (const std::string& serial : *item.serials) out.push_back(one_line(left(serial, 18)));
  if (item.discount) {
    out.push_back(one_line(left(item.discount_type ? fmt::format("-{} {}", *item.discount, *item.discount_type)
                                                   : fmt::format("-{}", *item.discount),
                                18)));
  }
}

// Subtotal can be hidden; discount, tax, delivery fee and rounding print whenever present, and the
// total always prints, bold at size 28.
void add_totals(std::vector<Section>& out, const ReceiptPayload& p) {
  if (!p.hides("subtotal")) out.push_back(two_col(p.subtotal_label, p.subtotal, false, 24));
  if (p.discount) out.push_back(two_col(p.discount_label, *p.discount, false, 24));
  if (p.tax) out.push_back(two_col(p.tax_label, *p.tax, false, 24));
  if (p.delivery_fee) out.push_back(two_col(p.delivery_fee_label, *p.delivery_fee, false, 24));
  if (p.rounding) out.push_back(two_col(p.rounding_label, *p.rounding, false, 24));
  out.push_back(two_col(p.total_label, p.total, true, 28));
  if (p.total_lbp) out.push_back(two_col(p.total_lbp_label, *p.total_lbp, false, 24));
  if (p.exchange_rate) out.push_back(one_line(centred(*p.exchange_rate, 18)));
  // Line count counts item entries and item count sums their quantities, so quantities 2 and 0.5
  // give "2" and "2.5".
  if (!p.hides("lineCount"))
    out.push_back(one_line(centred(with_count(p.line_count_label, std::to_string(p.items.size())), 24)));
  if (!p.hides("itemCount"))
    out.push_back(one_line(centred(with_count(p.item_count_label, total_quantity_text(p.items)), 24)));
}

// With no payments nothing is added here, not even the sale-level change.
void add_payments(std::vector<Section>& out, const ReceiptPayload& p) {
  if (p.payments.empty()) return;
  if (!p.hides("paymentMethod")) {
    out.push_back(one_line(left(p.payment_label, 24, true)));
    for (const PaymentSplit& payment : p.payments) out.push_back(two_col(payment.method, payment.amount, false, 24));
  }
  // Set even when change rows are hidden, so the sale-level change never repeats a payment's
  // change.
  bool any_change = false;
  for (const PaymentSplit& payment : p.payments) {
    if (payment.tendered && !p.hides("tendered"))
      out.push_back(two_col(p.tendered_label, *payment.tendered, false, 24));
    if (payment.change) {
      any_change = true;
      if (!p.hides("change")) out.push_back(two_col(p.change_label, *payment.change, true, 24));
    }
  }
  // The sale's own change stands in only when no payment carries one.
  if (!any_change && p.change && !p.hides("change")) out.push_back(two_col(p.change_label, *p.change, true, 24));
}

// Absent and empty lists add no section at all.
void add_centred_lines(std::vector<Section>& out, const std::optional<std::vector<std::string>>& texts) {
  if (!texts || texts->empty()) return;
  Lines block;
  for (const std::string& text : *texts) block.lines.push_back(centred(text, 24));
  out.push_back(std::move(block));
}

}  // namespace

// Separators always stand between the sale block, items, totals and payments; the loyalty and
// delivery blocks each bring their own leading separator.
std::vector<Section> build_receipt_lines(const ReceiptPayload& p, const ReceiptTemplateConfig& receipt_template) {
  std::vector<Section> out;
  if (!receipt_template.business_name.empty() && !p.hides("businessName"))
    out.push_back(one_line(centred(receipt_template.business_name, 32, true)));
  add_centred_lines(out, p.header_lines);
  out.push_back(sale_block(p));
  out.push_back(Separator{});
  for (const ReceiptItem& item : p.items) add_item(out, item);
  out.push_back(Separator{});
  add_totals(out, p);
  out.push_back(Separator{});
  add_payments(out, p);

  // Points earned, balance and tier, each centred, in that order, and only those that are present.
  if (p.loyalty_points_earned || p.loyalty_points_balance || p.loyalty_tier) {
    out.push_back(Separator{});
    Lines loyalty;
    for (const auto* value : {&p.loyalty_points_earned, &p.loyalty_points_balance, &p.loyalty_tier})
      if (*value) loyalty.lines.push_back(centred(**value, 24));
    out.push_back(std::move(loyalty));
  }
  if (p.delivery_address) {
    out.push_back(Separator{});
    Lines delivery{{left(*p.delivery_address, 24)}};
    // The phone prints under the address at size 48 in bold, isolated as on the customer line.
    if (p.customer_phone) delivery.lines.push_back(left(isolated_phone(*p.customer_phone), 48, true));
    out.push_back(std::move(delivery));
  }
  out.push_back(Separator{});
  add_centred_lines(out, p.footer_lines);
  out.push_back(Feed{});
  return out;
}

}  // namespace brevol::printing
