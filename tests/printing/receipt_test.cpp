/*
 * Checks json::read for ReceiptPayload, ReceiptItem and ReceiptTemplateConfig: which keys are
 * required, which defaults fill absent keys, how null and wrong types are refused, and the exact
 * error text. A struct is accepted either as a JSON object keyed by camelCase names or as an array
 * holding its fields by position. Each case edits a copy of minimal_payload and compares the read
 * value or the error with the expected one.
 */
#include "printing/receipt.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payload_makers.h"

namespace brevol::printing {
namespace {

using json::Json;

// The five keys a receipt cannot do without.
Json minimal_payload() {
  // Items is an empty array; these five keys alone must read successfully.
  return Json::parse(R"({"transactionNumber":"T-1","date":"2024-05-01 10:00","items":[],"subtotal":"0.00",
                         "total":"0.00"})");
}

Json one_item() { return Json::parse(R"({"name":"Tea","quantity":2,"price":"1.50","total":"3.00"})"); }

template <class T>
std::string error_of(const Json& value) {
  // Success collapses to "ok", so an input that should be refused but is accepted fails the text
  // comparison.
  auto read = json::read<T>(value);
  return read ? "ok" : read.error();
}

// What json::read should produce from minimal_payload; every other field keeps its default.
ReceiptPayload expected_minimal() {
  ReceiptPayload payload;
  payload.transaction_number = "T-1";
  payload.date = "2024-05-01 10:00";
  payload.subtotal = "0.00";
  payload.total = "0.00";
  return payload;
}

TEST(ReceiptPayloadReader, OnlyTheRequiredKeysGiveTheDefaults) {
  auto payload = json::read<ReceiptPayload>(minimal_payload());
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(*payload, expected_minimal());
  // Optional fields stay disengaged, which is distinct from an empty string or an empty list.
  EXPECT_FALSE(payload->order_number);
  EXPECT_FALSE(payload->legal_number);
  EXPECT_EQ(payload->cashier_name, "");
  EXPECT_TRUE(payload->payments.empty());
  EXPECT_FALSE(payload->header_lines);
  EXPECT_FALSE(payload->footer_lines);
  EXPECT_TRUE(payload->hidden_sections.empty());
  EXPECT_FALSE(payload->is_return);
  // Absent labels fall back to English text; the two count labels carry the {{n}} marker.
  const std::vector<std::pair<std::string, std::string>> labels = {
      {payload->subtotal_label, "Subtotal"},
      {payload->discount_label, "Discount"},
      {payload->tax_label, "Tax"},
      {payload->item_count_label, "Number of items: {{n}}"},
      {payload->line_count_label, "Number of products: {{n}}"},
      {payload->tax_id_label, "Tax ID"},
      {payload->total_label, "Total"},
      {payload->change_label, "Change"},
      {payload->rounding_label, "Rounding"},
      {payload->order_label, "Order"},
      {payload->register_label, "Register"},
      {payload->cashier_label, "Cashier"},
      {payload->customer_label, "Customer"},
      {payload->payment_label, "Payment"},
      {payload->tendered_label, "Tendered"},
      {payload->total_lbp_label, "Total (LBP)"},
      {payload->delivery_fee_label, "Delivery Fee"},
      {payload->return_label, "RETURN"},
  };
  for (const auto& [read, english] : labels) EXPECT_EQ(read, english);
}

TEST(ReceiptPayloadReader, KeysThatAreReadAsSent) {
  struct Case {
    std::string key;
    std::string value;  // JSON
    std::function<void(ReceiptPayload&)> expect;
  };
  // Null for orderNumber or headerLines reads as absent, while "[]" gives an engaged empty list;
  // strings keep their spaces, hiddenSections keeps duplicates, payments and items may be objects
  // or positional arrays, a quantity of 2.0 equals 2, and unknown keys are ignored.
  const std::vector<Case> cases = {
      {"orderNumber", "null", [](ReceiptPayload&) {}},
      {"orderNumber", "\"A-7\"", [](ReceiptPayload& p) { p.order_number = "A-7"; }},
      {"subtotalLabel", "\"Sous-total\"", [](ReceiptPayload& p) { p.subtotal_label = "Sous-total"; }},
      {"subtotalLabel", "\"\"", [](ReceiptPayload& p) { p.subtotal_label = ""; }},
      {"cashierName", "\"  Mona \"", [](ReceiptPayload& p) { p.cashier_name = "  Mona "; }},
      {"hiddenSections", R"(["customer","customer","Logo"])",
       [](ReceiptPayload& p) {
         p.hidden_sections = {"customer", "customer", "Logo"};
       }},
      {"isReturn", "true", [](ReceiptPayload& p) { p.is_return = true; }},
      {"headerLines", "[]", [](ReceiptPayload& p) { p.header_lines.emplace(); }},
      {"headerLines", "null", [](ReceiptPayload&) {}},
      {"payments", R"([{"method":"Cash","amount":"5","tendered":null,"change":"1"}])",
       [](ReceiptPayload& p) {
         p.payments = {{"Cash", "5", std::nullopt, "1"}};
       }},
      {"payments", R"([["Card","4",null,null]])",
       [](ReceiptPayload& p) {
         p.payments = {{"Card", "4", {}, {}}};
       }},
      {"items", R"([{"name":"Tea","quantity":2,"price":"1.50","total":"3.00"}])",
       [](ReceiptPayload& p) { p.items = {make::receipt_item("Tea", 2, "1.50", "3.00")}; }},
      {"items", R"([{"name":"Tea","quantity":2.0,"price":"1.50","total":"3.00"}])",
       [](ReceiptPayload& p) { p.items = {make::receipt_item("Tea", 2, "1.50", "3.00")}; }},
      {"items", R"([{"name":"Tea","quantity":-0.25,"price":"","total":"","modifiers":["hot"],"serials":null}])",
       [](ReceiptPayload& p) {
         p.items = {make::receipt_item("Tea", -0.25, "", "")};
         p.items[0].modifiers = std::vector<std::string>{"hot"};
       }},
      {"items", R"([["Tea",1,"1","1",null,"SKU-1",null,null,null,null,null,null]])",
       [](ReceiptPayload& p) {
         p.items = {make::receipt_item("Tea", 1, "1", "1")};
         p.items[0].sku = "SKU-1";
       }},
      {"aFutureKey", R"({"anything":[1,2]})", [](ReceiptPayload&) {}},
  };
  for (const Case& c : cases) {
    Json value = minimal_payload();
    // Adds or overwrites the one key, leaving the other required keys in place.
    value[c.key] = Json::parse(c.value);
    auto payload = json::read<ReceiptPayload>(value);
    ASSERT_TRUE(payload) << c.key << "=" << c.value << ": " << payload.error();
    // Only the case's change differs from the minimal expectation, so a case that changes nothing
    // checks that its input reads as absent.
    ReceiptPayload expected = expected_minimal();
    c.expect(expected);
    EXPECT_EQ(*payload, expected) << c.key << "=" << c.value;
  }
}

TEST(ReceiptPayloadReader, RefusesWithTheReadersText) {
  struct Case {
    std::string key;    // set on the minimal payload ("-key" removes it)
    std::string value;  // JSON
    std::string error;
  };
  // Labels, names and lists with defaults still refuse null, because a default applies only to an
  // absent key; numbers are not read as strings or strings as numbers; item arrays of 4 or 13
  // elements are refused while 12 are accepted.
  const std::vector<Case> cases = {
      {"-transactionNumber", "", "missing field `transactionNumber`"},
      {"-date", "", "missing field `date`"},
      {"-items", "", "missing field `items`"},
      {"-subtotal", "", "missing field `subtotal`"},
      {"-total", "", "missing field `total`"},
      {"subtotalLabel", "null", "invalid type: null, expected a string"},
      {"returnLabel", "7", "invalid type: integer `7`, expected a string"},
      {"cashierName", "null", "invalid type: null, expected a string"},
      {"items", "null", "invalid type: null, expected a sequence"},
      {"items", "{}", "invalid type: map, expected a sequence"},
      {"payments", "null", "invalid type: null, expected a sequence"},
      {"legalNumberDates", "null", "invalid type: null, expected a sequence"},
      {"legalNumberDates", "[\"a\",3]", "invalid type: integer `3`, expected a string"},
      {"hiddenSections", "null", "invalid type: null, expected a sequence"},
      {"hiddenSections", "\"customer\"", "invalid type: string \"customer\", expected a sequence"},
      {"isReturn", "null", "invalid type: null, expected a boolean"},
      {"isReturn", "\"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"orderNumber", "12", "invalid type: integer `12`, expected a string"},
      {"transactionNumber", "1001", "invalid type: integer `1001`, expected a string"},
      {"items", "[5]", "invalid type: integer `5`, expected struct ReceiptItem"},
      {"items", R"([{"name":"Tea","quantity":"2","price":"1","total":"2"}])",
       "invalid type: string \"2\", expected f64"},
      {"items", R"([{"name":"Tea","quantity":null,"price":"1","total":"2"}])", "invalid type: null, expected f64"},
      {"items", R"([{"name":"Tea","price":"1"}])", "missing field `quantity`"},
      {"items", R"([{"quantity":1}])", "missing field `name`"},
      {"items", R"([{"name":"Tea","quantity":1,"price":"1"}])", "missing field `total`"},
      {"items", R"([["Tea",1,"1","1"]])", "invalid length 4, expected struct ReceiptItem with 12 elements"},
      {"items", R"([["Tea",1,"1","1",null,null,null,null,null,null,null,null,null]])",
       "invalid length 13, expected fewer elements in array"},
      {"payments", R"([{"amount":"1"}])", "missing field `method`"},
      {"payments", R"([{"method":"Cash"}])", "missing field `amount`"},
      {"payments", R"([["Cash","1"]])", "invalid length 2, expected struct PaymentSplit with 4 elements"},
      {"payments", R"([{"method":"Cash","amount":"1","change":1}])", "invalid type: integer `1`, expected a string"},
      {"payments", R"(["Cash"])", "invalid type: string \"Cash\", expected struct PaymentSplit"},
      // The first faulty key in byte order is named: "date" < "total".
      {"total", "5", "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    Json value = minimal_payload();
    // A leading '-' marks a key to remove rather than one to set.
    if (c.key.starts_with('-'))
      value.erase(c.key.substr(1));
    else
      value[c.key] = Json::parse(c.value);
    EXPECT_EQ(error_of<ReceiptPayload>(value), c.error) << c.key << "=" << c.value;
  }
  Json two_faults = minimal_payload();
  // With both date and total wrong, the error names date, the first of the two in byte order.
  two_faults["total"] = 5;
  two_faults["date"] = false;
  EXPECT_EQ(error_of<ReceiptPayload>(two_faults), "invalid type: boolean `false`, expected a string");
  // With every required key missing, transactionNumber is named even though date sorts first, so
  // missing-key errors do not follow byte order.
  Json all_missing = Json::object({{"zzz", 1}});
  EXPECT_EQ(error_of<ReceiptPayload>(all_missing), "missing field `transactionNumber`");
}

TEST(ReceiptPayloadReader, ArrayFormAndOtherKinds) {
  // Fields 0 to 11 (through "total"); "payments" may end the array, "change" may not.
  Json twelve = Json::parse(R"(["T-1",null,null,null,[],"2024-05-01 10:00","",[],"0.00",null,null,"0.00"])");
  // The array form needs its fields through "payments", so twelve elements end one short.
  EXPECT_EQ(error_of<ReceiptPayload>(twelve), "invalid length 13, expected struct ReceiptPayload with 52 elements");
  Json shortest = Json::parse(R"(["T-1",null,null,null])");
  EXPECT_EQ(error_of<ReceiptPayload>(shortest), "invalid length 5, expected struct ReceiptPayload with 52 elements");

  // Every field through "returnLabel" (51): the absent ones as null, the defaulted
  // ones with a value of their own where it shows.
  Json full = Json::array();
  // Start with nulls, then fill the positions whose fields refuse null: the required fields, the
  // non-optional lists, the cashier name, isReturn and the labels.
  for (int i = 0; i < 52; ++i) full.push_back(nullptr);
  full[0] = "T-1";
  full[4] = Json::array();
  full[5] = "2024-05-01 10:00";
  full[6] = "Mona";
  full[7] = Json::array({one_item()});
  full[8] = "3.00";
  full[11] = "3.00";
  full[12] = Json::array();
  // Each label gets a value naming its own index, so the checks below show which position fills
  // which label.
  for (int label : {17, 18, 19, 20, 21, 22, 23, 24, 39, 43, 44, 45, 46, 47, 48, 49, 50, 51})
    full[label] = "L" + std::to_string(label);
  full[33] = Json::array({"change"});
  full[34] = true;
  // Replaces the index-named value at the last position with a real word.
  full[51] = "RETOUR";
  auto payload = json::read<ReceiptPayload>(full);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->cashier_name, "Mona");
  EXPECT_EQ(payload->items.size(), 1u);
  EXPECT_EQ(payload->subtotal_label, "L17");
  EXPECT_EQ(payload->change_label, "L24");
  EXPECT_EQ(payload->rounding_label, "L39");
  EXPECT_EQ(payload->order_label, "L43");
  EXPECT_EQ(payload->delivery_fee_label, "L50");
  EXPECT_EQ(payload->return_label, "RETOUR");
  EXPECT_EQ(payload->hidden_sections, std::vector<std::string>{"change"});
  EXPECT_TRUE(payload->is_return);

  // Through "loyaltyTier" (42): the trailing labels take their defaults.
  Json through_tier(full.begin(), full.begin() + 43);
  payload = json::read<ReceiptPayload>(through_tier);
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->order_label, "Order");
  EXPECT_EQ(payload->return_label, "RETURN");
  EXPECT_EQ(payload->rounding_label, "L39");

  // 53 elements, one more than the struct has.
  full.push_back("one too many");
  EXPECT_EQ(error_of<ReceiptPayload>(full), "invalid length 53, expected fewer elements in array");

  // A scalar of any kind is refused where a struct is expected.
  EXPECT_EQ(error_of<ReceiptPayload>(Json("receipt")),
            "invalid type: string \"receipt\", expected struct ReceiptPayload");
  EXPECT_EQ(error_of<ReceiptPayload>(Json(nullptr)), "invalid type: null, expected struct ReceiptPayload");
  EXPECT_EQ(error_of<ReceiptPayload>(Json(12)), "invalid type: integer `12`, expected struct ReceiptPayload");
  EXPECT_EQ(error_of<ReceiptPayload>(Json(true)), "invalid type: boolean `true`, expected struct ReceiptPayload");
  EXPECT_EQ(error_of<ReceiptItem>(Json(1.5)), "invalid type: floating point `1.5`, expected struct ReceiptItem");
}

TEST(ReceiptTemplateConfigReader, DefaultsVariantsAndForms) {
  struct Accepted {
    std::string text;
    ReceiptTemplateConfig expected;
  };
  // Unknown keys such as headerLines are ignored, a variant may be a string or a one-key map, and
  // the array form lists the seven fields in the same order as the expected values.
  const std::vector<Accepted> accepted = {
      {R"({"paperWidth":"80mm","headerLines":[],"footerLines":[]})",
       {false, false, PaperWidth::Mm80, "", false, LogoSize::Small, std::nullopt}},
      {R"({"paperWidth":"58mm","showBarcode":true,"showTaxBreakdown":true,"businessName":"Cafe","showLogo":true,
           "logoSize":"large","logoUrl":"https://x/l.png"})",
       {true, true, PaperWidth::Mm58, "Cafe", true, LogoSize::Large, "https://x/l.png"}},
      {R"({"paperWidth":{"80mm":null},"logoSize":{"medium":null},"logoUrl":null})",
       {false, false, PaperWidth::Mm80, "", false, LogoSize::Medium, std::nullopt}},
      {R"([true,false,"58mm","Shop",false,"small",null])",
       {true, false, PaperWidth::Mm58, "Shop", false, LogoSize::Small, std::nullopt}},
  };
  for (const Accepted& c : accepted) {
    auto config = json::read<ReceiptTemplateConfig>(Json::parse(c.text));
    ASSERT_TRUE(config) << c.text << ": " << config.error();
    EXPECT_EQ(*config, c.expected) << c.text;
  }

  struct Refused {
    std::string text;
    std::string error;
  };
  // paperWidth is the only required key; variant names are case-sensitive, and null is refused for
  // every field except logoUrl.
  const std::vector<Refused> refused = {
      {R"([false,false,"58mm",null,null,null,null])", "invalid type: null, expected a string"},
      {R"([true,false,"80mm"])", "invalid length 6, expected struct ReceiptTemplateConfig with 7 elements"},
      {R"([true,false])", "invalid length 2, expected struct ReceiptTemplateConfig with 7 elements"},
      {R"([true,false,"80mm","",false,"small",null,1])", "invalid length 8, expected fewer elements in array"},
      {R"({"showLogo":true})", "missing field `paperWidth`"},
      {R"({"paperWidth":"76mm"})", "unknown variant `76mm`, expected one of `58mm`, `80mm`"},
      {R"({"paperWidth":"80MM"})", "unknown variant `80MM`, expected one of `58mm`, `80mm`"},
      {R"({"paperWidth":"80mm","logoSize":"huge"})",
       "unknown variant `huge`, expected one of `small`, `medium`, `large`"},
      {R"({"paperWidth":"80mm","logoSize":null})", "invalid type: null, expected string or map"},
      {R"({"paperWidth":null})", "invalid type: null, expected string or map"},
      {R"({"paperWidth":"80mm","businessName":null})", "invalid type: null, expected a string"},
      {R"({"paperWidth":"80mm","showBarcode":null})", "invalid type: null, expected a boolean"},
      {R"({"paperWidth":"80mm","showBarcode":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"paperWidth":"80mm","logoUrl":5})", "invalid type: integer `5`, expected a string"},
      {R"("80mm")", "invalid type: string \"80mm\", expected struct ReceiptTemplateConfig"},
  };
  for (const Refused& c : refused) EXPECT_EQ(error_of<ReceiptTemplateConfig>(Json::parse(c.text)), c.error) << c.text;
}

}  // namespace
}  // namespace brevol::printing
