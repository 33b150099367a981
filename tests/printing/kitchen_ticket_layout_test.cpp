/*
 * Checks the kitchen ticket layout by passing each payload through build_kitchen_ticket_lines and
 * comparing section_text's string form of the result with an expected document. In that form each
 * string is one section. Bracketed lines show an alignment letter, a number and an optional b
 * flag, "---" is a separator and "feed" ends the ticket. Small helpers build payloads with a fixed
 * reference and time so that every case shares one header. A table of named cases covers optional
 * texts, cancellation, quantity writing, category headings, deals and right-to-left text.
 */
#include "printing/kitchen_ticket_layout.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payload_makers.h"
#include "section_text.h"

namespace brevol::printing {
namespace {

using Doc = std::vector<std::string>;

// The reference "T4" and the time "12:30" are what the header constant expects. With no items the
// ticket renders as the header, one separator and the feed.
KitchenTicketPayload ticket(std::vector<KitchenTicketItem> items = {}) {
  KitchenTicketPayload out;
  out.order_reference = "T4";
  out.fired_at = "12:30";
  out.items = std::move(items);
  return out;
}

// An ordinary item. When a category is given, it decides whether a heading goes above the item.
KitchenTicketItem plain(std::string name, double quantity, std::optional<std::string> category = std::nullopt) {
  return make::kitchen_item(std::move(name), quantity, std::move(category));
}

// Quantity 1 plus a set of groups. The cases show that a deal's category and modifiers never reach
// the ticket; only its groups and its note do.
KitchenTicketItem deal(std::string name, std::vector<KitchenDealGroup> groups) {
  KitchenTicketItem out = make::kitchen_item(std::move(name), 1);
  out.deal_groups = std::move(groups);
  return out;
}

// The header of every ticket built by ticket() without an order type: the reference, then the fire
// time. An order type is put between the two.
const std::string header = "[C40b:T4][C18:12:30]";
const std::string arabic_onion = "\u0628\u062F\u0648\u0646 \u0628\u0635\u0644";  // "without onion"
const std::string arabic_falafel = "\u0641\u0644\u0627\u0641\u0644";

// Each item is its own section followed by a separator. A ticket note follows the last separator
// and has none after it before the feed.
TEST(KitchenTicketLayout, SectionsOfSmallTickets) {
  struct Case {
    std::string name;
    KitchenTicketPayload ticket;
    Doc expected;
  };
  // The minus is put in front of the written quantity, so -1 prints as "--1" and 1.5 keeps its
  // fraction as "-1.5".
  KitchenTicketPayload cancelled = ticket({plain("Soup", 2), plain("Tea", 1.5), plain("Refund", -1)});
  // The cancel banner, framed by separators, comes before the header.
  cancelled.cancelled = true;
  KitchenTicketPayload full = ticket({plain("Soup", 2)});
  full.order_type = "Delivery";
  full.note = "Ring twice";
  full.items[0].modifiers = {"No salt", "+ Bread"};
  full.items[0].note = "hot";
  // Empty strings differ from absent ones: each still yields its prefix. The item note shows as "
  // ** " and the ticket note as "** ".
  KitchenTicketPayload empty_texts = ticket({plain("Soup", 1)});
  empty_texts.order_type = "";
  empty_texts.note = "";
  empty_texts.items[0].note = "";
  // The first group has an empty category and gets no heading line. "Mains" gets a two-space
  // heading above its four-space lines.
  KitchenTicketItem combo = deal("Combo", {{"", {"Fries", "Cola"}}, {"Mains", {"Burger"}}});
  combo.note = "no ice";
  combo.category = "Ignored";
  combo.modifiers = {"ignored too"};
  // Quantities are written in their shortest form but never with an exponent, so 1e21 comes out as
  // 22 digits. A category heading is printed only when the category differs from the last heading.
  // Items without a category leave that heading standing, a deal clears it, and an empty category
  // is headed like any other.
  const std::vector<Case> cases = {
      {"nothing but the header", ticket(), {header, "---", "feed"}},
      {"order type, modifiers, notes",
       full,
       {"[C40b:T4][C24b:Delivery][C18:12:30]", "---", "[L32b:2 x Soup][L24:   No salt][L24:   + Bread][L24b:   ** hot]",
        "---", "[L24b:** Ring twice]", "feed"}},
      {"present but empty texts still take their lines",
       empty_texts,
       {"[C40b:T4][C24b:][C18:12:30]", "---", "[L32b:1 x Soup][L24b:   ** ]", "---", "[L24b:** ]", "feed"}},
      {"cancelled: the banner first and a minus on every quantity",
       cancelled,
       {"---", "[C40b:*** CANCELLED ***][C24b:DO NOT MAKE]", "---", header, "---", "[L32b:-2 x Soup]", "---",
        "[L32b:-1.5 x Tea]", "---", "[L32b:--1 x Refund]", "---", "feed"}},
      {"quantities written shortest",
       ticket({plain("A", 0.5), plain("B", 1.25), plain("C", 1e21), plain("D", 0.1 + 0.2)}),
       {header, "---", "[L32b:0.5 x A]", "---", "[L32b:1.25 x B]", "---", "[L32b:1000000000000000000000 x C]", "---",
        "[L32b:0.30000000000000004 x D]", "---", "feed"}},
      {"categories A, A, none, A, B: headings before the first and the fifth",
       ticket({plain("1", 1, "A"), plain("2", 1, "A"), plain("3", 1), plain("4", 1, "A"), plain("5", 1, "B")}),
       {header, "---", "[C24b:\u2014 A \u2014]", "[L32b:1 x 1]", "---", "[L32b:1 x 2]", "---", "[L32b:1 x 3]", "---",
        "[L32b:1 x 4]", "---", "[C24b:\u2014 B \u2014]", "[L32b:1 x 5]", "---", "feed"}},
      {"a deal in between: its category is not shown and A is headed again",
       ticket({plain("1", 1, "A"), combo, plain("2", 1, "A")}),
       {header, "---", "[C24b:\u2014 A \u2014]", "[L32b:1 x 1]", "---",
        "[L32b:1 x Combo][L24:    Fries][L24:    Cola][L24b:  Mains][L24:    Burger][L24b:   ** no ice]", "---",
        "[C24b:\u2014 A \u2014]", "[L32b:1 x 2]", "---", "feed"}},
      {"a deal without groups", ticket({deal("Box", {})}), {header, "---", "[L32b:1 x Box]", "---", "feed"}},
      {"an empty category is headed, once",
       ticket({plain("1", 1, ""), plain("2", 1, "")}),
       {header, "---", "[C24b:\u2014  \u2014]", "[L32b:1 x 1]", "---", "[L32b:1 x 2]", "---", "feed"}},
      {"right-to-left lines go right, each on its own",
       [] {
         // The Arabic name, modifier, note and group heading are right-aligned, while the Latin
         // "Extra" and "Cola" in the same sections stay left.
         KitchenTicketPayload t = ticket({plain(arabic_falafel, 3, "\u0645\u0642\u0628\u0644\u0627\u062A")});
         t.items[0].modifiers = {arabic_onion, "Extra"};
         t.items[0].note = "\u062D\u0627\u0631";
         t.items.push_back(deal("Combo", {{"\u0645\u0634\u0631\u0648\u0628\u0627\u062A", {"Cola", arabic_onion}}}));
         t.note = "\u0628\u0633\u0631\u0639\u0629";
         return t;
       }(),
       {header, "---", "[C24b:\u2014 \u0645\u0642\u0628\u0644\u0627\u062A \u2014]",
        "[R32b:3 x " + arabic_falafel + "][R24:   " + arabic_onion + "][L24:   Extra][R24b:   ** \u062D\u0627\u0631]",
        "---",
        "[L32b:1 x Combo][R24b:  \u0645\u0634\u0631\u0648\u0628\u0627\u062A][L24:    Cola][R24:    " + arabic_onion +
            "]",
        "---", "[R24b:** \u0628\u0633\u0631\u0639\u0629]", "feed"}},
  };
  // Each case's name goes with its failure message, and EXPECT_EQ lets the loop go on after a
  // mismatch.
  for (const Case& c : cases) EXPECT_EQ(section_text::of(build_kitchen_ticket_lines(c.ticket)), c.expected) << c.name;
}

}  // namespace
}  // namespace brevol::printing
