// The kitchen ticket as the web application sends it to print_kitchen_ticket:
// the order lines the kitchen has to make (or, on a cancelled ticket, stop
// making), with their categories, modifiers, deal contents and notes, read
// strictly. Texts arrive finished; only the quantities are numbers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/json_read.h"

namespace brevol::printing {

// One group of a deal: its heading (empty for none) and its products.
struct KitchenDealGroup {
  std::string category;
  std::vector<std::string> lines;

  bool operator==(const KitchenDealGroup&) const = default;
};

// A plain item (with an optional category and modifiers) or, when it has
// deal groups (even none), a deal whose category and modifiers are not shown.
struct KitchenTicketItem {
  std::string name;
  double quantity = 0;  // whole, fractional or negative
  std::optional<std::vector<std::string>> modifiers;
  std::optional<std::string> note;
  std::optional<std::string> category;
  std::optional<std::vector<KitchenDealGroup>> deal_groups;

  bool operator==(const KitchenTicketItem&) const = default;
};

struct KitchenTicketPayload {
  bool cancelled = false;
  std::string order_reference;
  std::optional<std::string> order_type;
  std::string fired_at;
  std::optional<std::string> note;
  std::vector<KitchenTicketItem> items;

  bool operator==(const KitchenTicketPayload&) const = default;
};

}  // namespace brevol::printing

namespace brevol::json {

template <>
struct Reader<printing::KitchenDealGroup> {
  static Read<printing::KitchenDealGroup> read(const Json& value);
};

template <>
struct Reader<printing::KitchenTicketItem> {
  static Read<printing::KitchenTicketItem> read(const Json& value);
};

template <>
struct Reader<printing::KitchenTicketPayload> {
  static Read<printing::KitchenTicketPayload> read(const Json& value);
};

}  // namespace brevol::json
