// Short makers for the payload records in tests: the required fields given,
// every other one left at its default.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "printing/kitchen_ticket.h"
#include "printing/label.h"
#include "printing/receipt.h"
#include "printing/report.h"

namespace brevol::printing::make {

// Price and total go in as ready-made strings, not numbers; every other ReceiptItem field keeps
// its default.
inline ReceiptItem receipt_item(std::string name, double quantity, std::string price, std::string total) {
  ReceiptItem item;
  item.name = std::move(name);
  item.quantity = quantity;
  item.price = std::move(price);
  item.total = std::move(total);
  return item;
}

// Without a category, the item's category stays empty (nullopt).
inline KitchenTicketItem kitchen_item(std::string name, double quantity,
                                      std::optional<std::string> category = std::nullopt) {
  KitchenTicketItem item;
  item.name = std::move(name);
  item.quantity = quantity;
  item.category = std::move(category);
  return item;
}

// Brace order is text, alignment, bold, so the defaults give left-aligned, non-bold text.
inline TableCell cell(std::string text, Alignment align = Alignment::Left, bool bold = false) {
  return {std::move(text), align, bold};
}

inline ReportPayload report(std::string title, std::vector<std::string> header_lines = {},
                            std::vector<ReportSection> sections = {}, std::vector<std::string> footer_lines = {}) {
  // Braces fill ReportPayload's members in declared order. header_lines and footer_lines share a
  // type, so reordering them there would still compile but swap them silently.
  return {std::move(title), std::move(header_lines), std::move(sections), std::move(footer_lines)};
}

// Code and price are both optional and absent unless given.
inline LabelPayload label(std::string name, std::optional<std::string> code = std::nullopt,
                          std::optional<std::string> price = std::nullopt) {
  return {std::move(name), std::move(code), std::move(price)};
}

}  // namespace brevol::printing::make
