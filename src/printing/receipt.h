// The receipt as the web application sends it to print_receipt: the sale as
// finished texts (ReceiptPayload with its ReceiptItems and PaymentSplits) and
// the till's receipt settings (ReceiptTemplateConfig), read strictly. Every
// amount, date and label arrives formatted in the till's language; the host
// prints them as they stand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printing/types.h"
#include "support/json_read.h"

namespace brevol::printing {

// The English labels a payload gets when it leaves a label out.
std::string default_subtotal_label();
std::string default_discount_label();
std::string default_tax_label();
std::string default_item_count_label();  // holds "{{n}}"
std::string default_line_count_label();  // holds "{{n}}"
std::string default_tax_id_label();
std::string default_total_label();
std::string default_change_label();
std::string default_rounding_label();
std::string default_order_label();
std::string default_register_label();
std::string default_cashier_label();
std::string default_customer_label();
std::string default_payment_label();
std::string default_tendered_label();
std::string default_total_lbp_label();
std::string default_delivery_fee_label();
std::string default_return_label();

// One sold line. build_receipt_lines prints name and total on one row, then sku and variant before
// "quantity x price", then each modifier, the note, each serial and the discount on lines of their
// own.
struct ReceiptItem {
  std::string name;
  // The only number in the payload: it is written with shortest_decimal, so 2 prints as "2" and
  // 0.5 as "0.5", and it is summed over all items for the item count.
  double quantity = 0;  // whole, fractional or negative
  std::string price;
  std::string total;
  // Printed in the second column under total, at size 18 instead of 24.
  std::optional<std::string> secondary_total;
  std::optional<std::string> sku;
  std::optional<std::string> variant;
  // Printed after a minus sign and followed by discount_type when present: "5" and "%" give "-5
  // %".
  std::optional<std::string> discount;  // without its sign
  std::optional<std::string> discount_type;
  std::optional<std::vector<std::string>> modifiers;
  std::optional<std::string> note;
  std::optional<std::vector<std::string>> serials;

  // Defaulted comparison, member by member in declaration order; a NaN quantity makes an item
  // unequal to itself.
  bool operator==(const ReceiptItem&) const = default;
};

// One way the sale was paid. Each split becomes a method-and-amount row; its tendered and change
// rows follow after the method rows.
struct PaymentSplit {
  std::string method;
  std::string amount;
  std::optional<std::string> tendered;
  std::optional<std::string> change;

  bool operator==(const PaymentSplit&) const = default;
};

// Apart from item quantities, is_return and hidden_sections, every member is text that is printed
// as it stands.
struct ReceiptPayload {
  std::string transaction_number;
  std::optional<std::string> order_number;
  std::optional<std::string> legal_number;
  std::optional<std::string> legal_number_note;
  // Printed one line each, and only when legal_number is present.
  std::vector<std::string> legal_number_dates;
  std::string date;
  // When empty, the staff line has no cashier part.
  std::string cashier_name;
  std::vector<ReceiptItem> items;
  std::string subtotal;
  std::optional<std::string> discount;
  std::optional<std::string> tax;
  std::string total;
  std::vector<PaymentSplit> payments;
  // Printed only when no PaymentSplit carries change and at least one payment exists.
  std::optional<std::string> change;
  std::optional<std::vector<std::string>> header_lines;
  std::optional<std::vector<std::string>> footer_lines;
  std::optional<std::string> barcode;
  std::string subtotal_label = default_subtotal_label();
  std::string discount_label = default_discount_label();
  std::string tax_label = default_tax_label();
  // Every "{{n}}" in the text is replaced; a label without one prints unchanged, with no count.
  std::string item_count_label = default_item_count_label();
  std::string line_count_label = default_line_count_label();
  std::string tax_id_label = default_tax_id_label();
  std::string total_label = default_total_label();
  std::string change_label = default_change_label();
  std::optional<std::string> register_name;
  std::optional<std::string> customer_name;
  std::optional<std::string> customer_phone;
  std::optional<std::string> customer_email;
  std::optional<std::string> customer_tax_id;
  std::optional<std::string> customer_address;
  // Printed with total_lbp_label under the total; exchange_rate, when present, follows on its own
  // centred line.
  std::optional<std::string> total_lbp;
  std::optional<std::string> exchange_rate;
  // Names of blocks to leave out, matched exactly by hides.
  std::vector<std::string> hidden_sections;
  bool is_return = false;
  std::optional<std::string> order_type;
  // When this is present, the customer's phone moves from the customer line to the end of the
  // receipt, under this address.
  std::optional<std::string> delivery_address;
  std::optional<std::string> delivery_fee;
  std::optional<std::string> rounding;
  std::string rounding_label = default_rounding_label();
  // Any of the three opens a loyalty block, in which each one present prints centred, in this
  // order.
  std::optional<std::string> loyalty_points_earned;
  std::optional<std::string> loyalty_points_balance;
  std::optional<std::string> loyalty_tier;
  std::string order_label = default_order_label();
  std::string register_label = default_register_label();
  std::string cashier_label = default_cashier_label();
  std::string customer_label = default_customer_label();
  std::string payment_label = default_payment_label();
  std::string tendered_label = default_tendered_label();
  std::string total_lbp_label = default_total_lbp_label();
  std::string delivery_fee_label = default_delivery_fee_label();
  std::string return_label = default_return_label();

  // Whether the web application hides the block of that name ("logo",
  // "barcode", "poweredBy", "customer", ...): some entry equals it exactly.
  bool hides(std::string_view block) const;

  bool operator==(const ReceiptPayload&) const = default;
};

struct ReceiptTemplateConfig {
  bool show_barcode = false;
  bool show_tax_breakdown = false;  // kept as sent; nothing prints differently
  // Required when read from JSON; Mm58 applies only to a config built in code.
  PaperWidth paper_width = PaperWidth::Mm58;
  std::string business_name;
  bool show_logo = false;
  LogoSize logo_size = LogoSize::Small;
  std::optional<std::string> logo_url;

  bool operator==(const ReceiptTemplateConfig&) const = default;
};

}  // namespace brevol::printing

namespace brevol::json {

// Defined in receipt.cpp, each from a RecordSpec table.
template <>
struct Reader<printing::ReceiptItem> {
  static Read<printing::ReceiptItem> read(const Json& value);
};

template <>
struct Reader<printing::PaymentSplit> {
  static Read<printing::PaymentSplit> read(const Json& value);
};

template <>
struct Reader<printing::ReceiptPayload> {
  static Read<printing::ReceiptPayload> read(const Json& value);
};

template <>
struct Reader<printing::ReceiptTemplateConfig> {
  static Read<printing::ReceiptTemplateConfig> read(const Json& value);
};

}  // namespace brevol::json
