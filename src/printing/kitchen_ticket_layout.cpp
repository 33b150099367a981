/*
 * Turns a kitchen ticket into printable sections in a fixed order: an optional cancellation banner
 * between separators, a centred header, each item as its own section followed by a separator, an
 * optional ticket note and a closing feed. Each item goes through deal_lines or plain_lines,
 * depending on whether deal_groups is present.
 */
#include "printing/kitchen_ticket_layout.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "printing/number_text.h"
#include "printing/rtl_align.h"

namespace brevol::printing {
namespace {

// Alignment comes from rtl_align over the whole formatted line, with its leading spaces and
// quantity included.
TextLine placed(std::string text, float size, bool bold) {
  const LineAlign align = rtl_align(text);
  return TextLine{std::move(text), size, bold, align};
}

// A cancelled ticket marks every quantity with one more minus sign, so a
// negative quantity carries two.
std::string quantity_text(double quantity, bool cancelled) {
  return (cancelled ? "-" : "") + shortest_decimal(quantity);
}

Lines deal_lines(const KitchenTicketItem& item, const std::string& quantity) {
  Lines out{{placed(fmt::format("{} x {}", quantity, item.name), 32, true)}};
  // Dereferenced without a check, because the only caller reaches here only when deal_groups is
  // set.
  for (const KitchenDealGroup& group : *item.deal_groups) {
    // An empty category prints no heading, so that group's products follow straight after the
    // previous group's.
    if (!group.category.empty()) out.lines.push_back(placed(fmt::format("  {}", group.category), 24, true));
    for (const std::string& product : group.lines)
      out.lines.push_back(placed(fmt::format("    {}", product), 24, false));
  }
  if (item.note) out.lines.push_back(placed(fmt::format("   ** {}", *item.note), 24, true));
  return out;
}

Lines plain_lines(const KitchenTicketItem& item, const std::string& quantity) {
  Lines out{{placed(fmt::format("{} x {}", quantity, item.name), 32, true)}};
  if (item.modifiers)
    for (const std::string& modifier : *item.modifiers)
      out.lines.push_back(placed(fmt::format("   {}", modifier), 24, false));
  if (item.note) out.lines.push_back(placed(fmt::format("   ** {}", *item.note), 24, true));
  return out;
}

}  // namespace

std::vector<Section> build_kitchen_ticket_lines(const KitchenTicketPayload& ticket) {
  std::vector<Section> out;
  if (ticket.cancelled) {
    out.push_back(Separator{});
    out.push_back(Lines{{
        {"*** CANCELLED ***", 40, true, LineAlign::Center},
        {"DO NOT MAKE", 24, true, LineAlign::Center},
    }});
    out.push_back(Separator{});
  }

  Lines header{{{ticket.order_reference, 40, true, LineAlign::Center}}};
  if (ticket.order_type) header.lines.push_back({*ticket.order_type, 24, true, LineAlign::Center});
  header.lines.push_back({ticket.fired_at, 18, false, LineAlign::Center});
  out.push_back(std::move(header));
  out.push_back(Separator{});

  // Empty at first, so the first plain item that has a category always gets a heading. A plain
  // item without a category leaves it unchanged, so the next item of the same category is not
  // headed again.
  std::optional<std::string> current_category;
  for (const KitchenTicketItem& item : ticket.items) {
    const std::string quantity = quantity_text(item.quantity, ticket.cancelled);
    if (item.deal_groups) {
      out.push_back(deal_lines(item, quantity));
      current_category.reset();  // the next plain item is headed again
    } else {
      if (item.category && item.category != current_category) {
        out.push_back(Lines{{{fmt::format("\u2014 {} \u2014", *item.category), 24, true, LineAlign::Center}}});
        current_category = item.category;
      }
      out.push_back(plain_lines(item, quantity));
    }
    out.push_back(Separator{});
  }

  if (ticket.note) out.push_back(Lines{{placed(fmt::format("** {}", *ticket.note), 24, true)}});
  out.push_back(Feed{});
  return out;
}

}  // namespace brevol::printing
