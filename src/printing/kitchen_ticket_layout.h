// The kitchen ticket's text: the order's reference largest, each item led by
// its quantity in large bold type with its modifiers or deal contents
// indented under it, category headings between runs of one category, and a
// banner on a cancelled ticket. Right-to-left lines sit against the right edge.
#pragma once

#include <vector>

#include "printing/document.h"
#include "printing/kitchen_ticket.h"

namespace brevol::printing {

// Cannot fail.
std::vector<Section> build_kitchen_ticket_lines(const KitchenTicketPayload& ticket);

}  // namespace brevol::printing
