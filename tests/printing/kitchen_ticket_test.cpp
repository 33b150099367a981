/*
 * Checks json::read<KitchenTicketPayload> on parsed JSON text: the payloads it accepts, and the
 * exact error text for those it refuses. A ticket comes either as an object with camelCase keys or
 * as a six-element array in the order cancelled, reference, order type, fire time, note, items.
 * Items and deal groups also take both forms. The accepts and refuses helpers run tables of
 * text-and-expected pairs and stop at the first text that reads the wrong way.
 */
#include "printing/kitchen_ticket.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payload_makers.h"

namespace brevol::printing {
namespace {

using json::Json;

// The reference "Table 4" and the time "12:30" match the JSON texts below. The order type and note
// stay absent, which is what both missing and null keys must produce. Cancelled stays false, as a
// missing key gives.
KitchenTicketPayload ticket(std::vector<KitchenTicketItem> items = {}) {
  KitchenTicketPayload out;
  out.order_reference = "Table 4";
  out.fired_at = "12:30";
  out.items = std::move(items);
  return out;
}

// Only the name and quantity are set. This is the shape an item array ending after its quantity
// reads into.
KitchenTicketItem item(std::string name, double quantity) { return make::kitchen_item(std::move(name), quantity); }

// The test fails at the first text that does not read, printing the reader's error. A text that
// reads but differs from the expected payload is reported, and the loop goes on.
void accepts(const std::vector<std::pair<std::string, KitchenTicketPayload>>& cases) {
  for (const auto& [text, expected] : cases) {
    auto read = json::read<KitchenTicketPayload>(Json::parse(text));
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, expected) << text;
  }
}

// Each text must be refused with exactly the given message, so any change to the reader's wording
// fails here.
void refuses(const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [text, error] : cases) {
    auto read = json::read<KitchenTicketPayload>(Json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), error) << text;
  }
}

TEST(KitchenTicketReader, DefaultsNullAndAbsent) {
  KitchenTicketPayload cancelled = ticket();
  cancelled.cancelled = true;
  cancelled.order_type = "Dine in";
  // An empty note stays a present value and must differ from the absent note that null gives.
  cancelled.note = "";
  KitchenTicketItem plain = item("Soup", 2);
  // Modifiers are an optional list, so null and a missing key both leave them absent.
  plain.modifiers = std::vector<std::string>{"No salt"};
  plain.note = "hot";
  plain.category = "Starters";
  KitchenTicketItem deal = item("Combo", 1);
  // The object and array forms of a group read alike, and a group may have no lines at all.
  deal.deal_groups = std::vector<KitchenDealGroup>{{"", {"Fries", "Cola"}}, {"Mains", {}}};
  KitchenTicketItem no_groups = item("Box", -1.5);
  // "dealGroups":[] must read as a present but empty list, not as no groups. The negative quantity
  // is accepted as it stands.
  no_groups.deal_groups.emplace();
  // Unknown keys such as "x" are skipped, and "quantity":2.0 must equal the integer 2.
  accepts({
      {R"({"orderReference":"Table 4","firedAt":"12:30","items":[]})", ticket()},
      {R"({"orderReference":"Table 4","firedAt":"12:30","items":[],"orderType":null,"note":null,"x":{}})", ticket()},
      {R"({"cancelled":true,"orderReference":"Table 4","orderType":"Dine in","firedAt":"12:30","note":"","items":[]})",
       cancelled},
      {R"({"orderReference":"Table 4","firedAt":"12:30","items":[
           {"name":"Soup","quantity":2,"modifiers":["No salt"],"note":"hot","category":"Starters"}]})",
       ticket({plain})},
      {R"({"orderReference":"Table 4","firedAt":"12:30","items":[{"name":"Soup","quantity":2.0,"modifiers":null,
           "dealGroups":null}]})",
       ticket({item("Soup", 2)})},
      {R"({"orderReference":"Table 4","firedAt":"12:30","items":[{"name":"Combo","quantity":1,"dealGroups":[
           {"category":"","lines":["Fries","Cola"]},["Mains",[]]]}]})",
       ticket({deal})},
      {R"({"orderReference":"Table 4","firedAt":"12:30","items":[{"name":"Box","quantity":-1.5,"dealGroups":[]}]})",
       ticket({no_groups})},
      // The array forms: a ticket always holds six elements; an item may end after its quantity.
      {R"([false,"Table 4",null,"12:30",null,[]])", ticket()},
      {R"([false,"Table 4",null,"12:30",null,[["Soup",2],["Soup",2,["No salt"],"hot","Starters"]]])",
       ticket({item("Soup", 2), plain})},
      {R"([false,"Table 4",null,"12:30",null,[["Soup",2,null,null,null,null]]])", ticket({item("Soup", 2)})},
  });
}

// Null is refused wherever a value is required, cancelled included, though cancelled may be left
// out. A quantity must be a JSON number. Because "cancelled" sorts before "items", its error wins
// over the bad items. In the array forms cancelled can't be dropped, a ticket needs all six
// elements, an item needs at least its name and quantity, and both refuse a seventh element.
TEST(KitchenTicketReader, RefusesWithTheReadersText) {
  // Opens the items array. Each case appends one or more items and closes both the array and the
  // object.
  const std::string head = R"({"orderReference":"Table 4","firedAt":"12:30","items":[)";
  refuses({
      {R"({"cancelled":null,"orderReference":"T","firedAt":"1","items":[]})", "invalid type: null, expected a boolean"},
      {R"({"orderReference":null,"firedAt":"1","items":[]})", "invalid type: null, expected a string"},
      {R"({"orderReference":"T","firedAt":"1","items":null})", "invalid type: null, expected a sequence"},
      {R"({})", "missing field `orderReference`"},
      {R"({"items":[],"orderReference":"T"})", "missing field `firedAt`"},
      {R"({"orderReference":"T","firedAt":"1"})", "missing field `items`"},
      // Both wrong: "firedAt" comes before "items" in byte order.
      {R"({"orderReference":"T","items":5,"firedAt":5})", "invalid type: integer `5`, expected a string"},
      {R"({"orderReference":"T","items":5,"firedAt":"1","cancelled":"no"})",
       "invalid type: string \"no\", expected a boolean"},
      {head + R"({"name":"Soup","quantity":"2"}]})", "invalid type: string \"2\", expected f64"},
      {head + R"({"name":"Soup","quantity":true}]})", "invalid type: boolean `true`, expected f64"},
      {head + R"({"quantity":1}]})", "missing field `name`"},
      {head + R"({"name":"Soup"}]})", "missing field `quantity`"},
      {head + R"({"name":"Soup","quantity":1,"modifiers":"salt"}]})",
       "invalid type: string \"salt\", expected a sequence"},
      {head + R"({"name":"Soup","quantity":1,"category":7}]})", "invalid type: integer `7`, expected a string"},
      {head + R"({"name":"C","quantity":1,"dealGroups":[{"lines":[]}]}]})", "missing field `category`"},
      {head + R"({"name":"C","quantity":1,"dealGroups":[{"category":""}]}]})", "missing field `lines`"},
      {head + R"({"name":"C","quantity":1,"dealGroups":[{"category":null,"lines":[]}]}]})",
       "invalid type: null, expected a string"},
      {head + R"({"name":"C","quantity":1,"dealGroups":[["Mains"]]}]})",
       "invalid length 1, expected struct KitchenDealGroup with 2 elements"},
      {head + R"({"name":"C","quantity":1,"dealGroups":[1]}]})",
       "invalid type: integer `1`, expected struct KitchenDealGroup"},
      {head + R"({"name":"Soup","quantity":1}, "Soup"]})",
       "invalid type: string \"Soup\", expected struct KitchenTicketItem"},
      {head + R"(["Soup"]]})", "invalid length 1, expected struct KitchenTicketItem with 6 elements"},
      {head + R"(["Soup",1,null,null,null,null,null]]})", "invalid length 7, expected fewer elements in array"},
      {R"(["Table 4",null,"12:30",null,[]])", "invalid type: string \"Table 4\", expected a boolean"},
      {R"([false,"Table 4","12:30",null,[]])", "invalid type: null, expected a string"},
      {R"([false,"Table 4",null,"12:30",null])",
       "invalid length 5, expected struct KitchenTicketPayload with 6 elements"},
      {R"([false,"Table 4"])", "invalid length 2, expected struct KitchenTicketPayload with 6 elements"},
      {R"([])", "invalid length 0, expected struct KitchenTicketPayload with 6 elements"},
      {R"([false,"Table 4",null,"12:30",null,[],1])", "invalid length 7, expected fewer elements in array"},
      {R"("Table 4")", "invalid type: string \"Table 4\", expected struct KitchenTicketPayload"},
      {R"(null)", "invalid type: null, expected struct KitchenTicketPayload"},
  });
}

}  // namespace
}  // namespace brevol::printing
