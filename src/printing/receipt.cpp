/*
 * Supplies the English fallback labels, the hides lookup and the JSON readers for the four receipt
 * records. Each reader keeps a RecordSpec, built on its first call, that pairs a camelCase key
 * with a member and marks it required, optional or defaulted. The reader then passes the JSON
 * value and that spec to read_record.
 */
#include "printing/receipt.h"

#include <algorithm>

namespace brevol::printing {

// Each call builds a new string; the ReceiptPayload member initialisers call these functions, so
// every payload starts out with these texts until a read replaces them.
std::string default_subtotal_label() { return "Subtotal"; }
std::string default_discount_label() { return "Discount"; }
std::string default_tax_label() { return "Tax"; }
// build_receipt_lines replaces the {{n}} with the summed item quantity (with_count); the
// line-count label below gets the number of item entries instead.
std::string default_item_count_label() { return "Number of items: {{n}}"; }
std::string default_line_count_label() { return "Number of products: {{n}}"; }
std::string default_tax_id_label() { return "Tax ID"; }
std::string default_total_label() { return "Total"; }
std::string default_change_label() { return "Change"; }
std::string default_rounding_label() { return "Rounding"; }
std::string default_order_label() { return "Order"; }
std::string default_register_label() { return "Register"; }
std::string default_cashier_label() { return "Cashier"; }
std::string default_customer_label() { return "Customer"; }
std::string default_payment_label() { return "Payment"; }
std::string default_tendered_label() { return "Tendered"; }
// Used only when the payload carries totalLbp.
std::string default_total_lbp_label() { return "Total (LBP)"; }
std::string default_delivery_fee_label() { return "Delivery Fee"; }
// Printed between asterisks when isReturn is true.
std::string default_return_label() { return "RETURN"; }

// A linear search for an exact, case-sensitive match; an empty list hides nothing, and a name
// listed twice changes nothing.
bool ReceiptPayload::hides(std::string_view block) const {
  return std::ranges::find(hidden_sections, block) != hidden_sections.end();
}

}  // namespace brevol::printing

namespace brevol::json {

using printing::PaymentSplit;
using printing::ReceiptItem;
using printing::ReceiptPayload;
using printing::ReceiptTemplateConfig;

// In the array form a defaulted field may be left off the end, while a field
// that may be absent needs its element (null for none).

Read<ReceiptItem> Reader<ReceiptItem>::read(const Json& value) {
  // Built on the first call and kept for later ones; function-local static initialisation runs
  // once even with concurrent callers. The order of the entries is the element order of the array
  // form, so moving an entry changes which element fills which member. name, quantity, price and
  // total must be present; the other eight may be absent.
  static const RecordSpec<ReceiptItem> spec{
      "ReceiptItem",
      {
          required("name", &ReceiptItem::name),
          required("quantity", &ReceiptItem::quantity),
          required("price", &ReceiptItem::price),
          required("total", &ReceiptItem::total),
          optional("secondaryTotal", &ReceiptItem::secondary_total),
          optional("sku", &ReceiptItem::sku),
          optional("variant", &ReceiptItem::variant),
          optional("discount", &ReceiptItem::discount),
          optional("discountType", &ReceiptItem::discount_type),
          optional("modifiers", &ReceiptItem::modifiers),
          optional("note", &ReceiptItem::note),
          optional("serials", &ReceiptItem::serials),
      },
  };
  return read_record(value, spec);
}

Read<PaymentSplit> Reader<PaymentSplit>::read(const Json& value) {
  // method and amount must be present; tendered and change may be left out.
  static const RecordSpec<PaymentSplit> spec{
      "PaymentSplit",
      {
          required("method", &PaymentSplit::method),
          required("amount", &PaymentSplit::amount),
          optional("tendered", &PaymentSplit::tendered),
          optional("change", &PaymentSplit::change),
      },
  };
  return read_record(value, spec);
}

Read<ReceiptPayload> Reader<ReceiptPayload>::read(const Json& value) {
  // Five keys are required: transactionNumber, date, items, subtotal and total. The defaulted
  // entries are all of the other non-optional members: the label strings, which start from the
  // default_ functions; cashierName, legalNumberDates, payments and hiddenSections, which start
  // empty; and isReturn, which starts false.
  static const RecordSpec<ReceiptPayload> spec{
      "ReceiptPayload",
      {
          required("transactionNumber", &ReceiptPayload::transaction_number),
          optional("orderNumber", &ReceiptPayload::order_number),
          optional("legalNumber", &ReceiptPayload::legal_number),
          optional("legalNumberNote", &ReceiptPayload::legal_number_note),
          defaulted("legalNumberDates", &ReceiptPayload::legal_number_dates),
          required("date", &ReceiptPayload::date),
          defaulted("cashierName", &ReceiptPayload::cashier_name),
          required("items", &ReceiptPayload::items),
          required("subtotal", &ReceiptPayload::subtotal),
          optional("discount", &ReceiptPayload::discount),
          optional("tax", &ReceiptPayload::tax),
          required("total", &ReceiptPayload::total),
          defaulted("payments", &ReceiptPayload::payments),
          optional("change", &ReceiptPayload::change),
          optional("headerLines", &ReceiptPayload::header_lines),
          optional("footerLines", &ReceiptPayload::footer_lines),
          optional("barcode", &ReceiptPayload::barcode),
          defaulted("subtotalLabel", &ReceiptPayload::subtotal_label),
          defaulted("discountLabel", &ReceiptPayload::discount_label),
          defaulted("taxLabel", &ReceiptPayload::tax_label),
          defaulted("itemCountLabel", &ReceiptPayload::item_count_label),
          defaulted("lineCountLabel", &ReceiptPayload::line_count_label),
          defaulted("taxIdLabel", &ReceiptPayload::tax_id_label),
          defaulted("totalLabel", &ReceiptPayload::total_label),
          defaulted("changeLabel", &ReceiptPayload::change_label),
          optional("registerName", &ReceiptPayload::register_name),
          optional("customerName", &ReceiptPayload::customer_name),
          optional("customerPhone", &ReceiptPayload::customer_phone),
          optional("customerEmail", &ReceiptPayload::customer_email),
          optional("customerTaxId", &ReceiptPayload::customer_tax_id),
          optional("customerAddress", &ReceiptPayload::customer_address),
          optional("totalLbp", &ReceiptPayload::total_lbp),
          optional("exchangeRate", &ReceiptPayload::exchange_rate),
          defaulted("hiddenSections", &ReceiptPayload::hidden_sections),
          defaulted("isReturn", &ReceiptPayload::is_return),
          optional("orderType", &ReceiptPayload::order_type),
          optional("deliveryAddress", &ReceiptPayload::delivery_address),
          optional("deliveryFee", &ReceiptPayload::delivery_fee),
          optional("rounding", &ReceiptPayload::rounding),
          defaulted("roundingLabel", &ReceiptPayload::rounding_label),
          optional("loyaltyPointsEarned", &ReceiptPayload::loyalty_points_earned),
          optional("loyaltyPointsBalance", &ReceiptPayload::loyalty_points_balance),
          optional("loyaltyTier", &ReceiptPayload::loyalty_tier),
          defaulted("orderLabel", &ReceiptPayload::order_label),
          defaulted("registerLabel", &ReceiptPayload::register_label),
          defaulted("cashierLabel", &ReceiptPayload::cashier_label),
          defaulted("customerLabel", &ReceiptPayload::customer_label),
          defaulted("paymentLabel", &ReceiptPayload::payment_label),
          defaulted("tenderedLabel", &ReceiptPayload::tendered_label),
          defaulted("totalLbpLabel", &ReceiptPayload::total_lbp_label),
          defaulted("deliveryFeeLabel", &ReceiptPayload::delivery_fee_label),
          defaulted("returnLabel", &ReceiptPayload::return_label),
      },
  };
  return read_record(value, spec);
}

Read<ReceiptTemplateConfig> Reader<ReceiptTemplateConfig>::read(const Json& value) {
  // Only paperWidth must be present; showBarcode, showTaxBreakdown and showLogo start false,
  // businessName empty and logoSize Small, taken from the initialisers in receipt.h.
  static const RecordSpec<ReceiptTemplateConfig> spec{
      "ReceiptTemplateConfig",
      {
          defaulted("showBarcode", &ReceiptTemplateConfig::show_barcode),
          defaulted("showTaxBreakdown", &ReceiptTemplateConfig::show_tax_breakdown),
          required("paperWidth", &ReceiptTemplateConfig::paper_width),
          defaulted("businessName", &ReceiptTemplateConfig::business_name),
          defaulted("showLogo", &ReceiptTemplateConfig::show_logo),
          defaulted("logoSize", &ReceiptTemplateConfig::logo_size),
          optional("logoUrl", &ReceiptTemplateConfig::logo_url),
      },
  };
  return read_record(value, spec);
}

}  // namespace brevol::json
