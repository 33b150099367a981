/*
 * Reads the three kitchen-ticket records from JSON by handing read_record one field table per
 * type, each entry tying a JSON key to a member. The payload's items and an item's dealGroups hold
 * the other records read here.
 */
#include "printing/kitchen_ticket.h"

namespace brevol::json {

using printing::KitchenDealGroup;
using printing::KitchenTicketItem;
using printing::KitchenTicketPayload;

Read<KitchenDealGroup> Reader<KitchenDealGroup>::read(const Json& value) {
  // Built on the first call and reused afterwards; a function-local static is initialised once,
  // even when called from several threads.
  static const RecordSpec<KitchenDealGroup> spec{
      "KitchenDealGroup",
      {
          required("category", &KitchenDealGroup::category),
          required("lines", &KitchenDealGroup::lines),
      },
  };
  return read_record(value, spec);
}

Read<KitchenTicketItem> Reader<KitchenTicketItem>::read(const Json& value) {
  // Whether dealGroups is absent or present but empty matters: build_kitchen_ticket_lines lays out
  // any item whose deal_groups is set, even empty, as a deal and leaves out its category and
  // modifiers.
  static const RecordSpec<KitchenTicketItem> spec{
      "KitchenTicketItem",
      {
          required("name", &KitchenTicketItem::name),
          required("quantity", &KitchenTicketItem::quantity),
          optional_may_end("modifiers", &KitchenTicketItem::modifiers),
          optional_may_end("note", &KitchenTicketItem::note),
          optional_may_end("category", &KitchenTicketItem::category),
          optional_may_end("dealGroups", &KitchenTicketItem::deal_groups),
      },
  };
  return read_record(value, spec);
}

// In the array form every field needs its element, "cancelled" included.
Read<KitchenTicketPayload> Reader<KitchenTicketPayload>::read(const Json& value) {
  static const RecordSpec<KitchenTicketPayload> spec{
      "KitchenTicketPayload",
      {
          defaulted_in_object("cancelled", &KitchenTicketPayload::cancelled),
          required("orderReference", &KitchenTicketPayload::order_reference),
          optional("orderType", &KitchenTicketPayload::order_type),
          required("firedAt", &KitchenTicketPayload::fired_at),
          optional("note", &KitchenTicketPayload::note),
          required("items", &KitchenTicketPayload::items),
      },
  };
  return read_record(value, spec);
}

}  // namespace brevol::json
