/*
 * Checks build_report_lines by flattening its sections to strings with section_text::of and
 * comparing them with an expected list per report. In the expected strings, the title and header
 * lines form one centred block followed by a rule. Each report section is its title, a rule, its
 * rows and a feed. The report always ends with a feed, preceded by a rule and the footer lines
 * only when there are footer lines.
 */
#include "printing/report_layout.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payload_makers.h"
#include "section_text.h"

namespace brevol::printing {
namespace {

using Doc = std::vector<std::string>;

// Wraps any row kind into a ReportRow; the auto parameter makes this a function template.
ReportRow row(auto kind) { return ReportRow{std::move(kind)}; }

TEST(ReportLayout, SectionsOfSmallReports) {
  struct Case {
    std::string name;
    ReportPayload report;
    Doc expected;
  };
  const std::string arabic_sales = "\u0627\u0644\u0645\u0628\u064A\u0639\u0627\u062A";
  // As the expected strings show, a label/value row puts its value in the end column, and a
  // subtotal is bold on both sides. Table cells join with " | " and drop their own alignment and
  // bold, and each table header is followed by a rule. A section title or table row holding Arabic
  // is right aligned even when it starts with Latin text.
  const std::vector<Case> cases = {
      {"title alone", make::report("Z report"), {"[C32b:Z report]", "---", "feed"}},
      {"header and footer lines",
       make::report("Z report", {"Shift 3", "Till 2"}, {}, {"Printed by Mona", "12:00"}),
       {"[C32b:Z report][C24:Shift 3][C24:Till 2]", "---", "---", "[C24:Printed by Mona][C24:12:00]", "feed"}},
      {"a section without rows",
       make::report("Z", {}, {{"Sales", {}}}),
       {"[C32b:Z]", "---", "[L24b:Sales]", "---", "feed", "feed"}},
      {"every row kind",
       make::report(
           "Z", {},
           {{"Sales",
             {row(ReportRow::LabelValue{"Cash", "10.00", false}), row(ReportRow::LabelValue{"Card", "5.00", true}),
              row(ReportRow::Separator{}), row(ReportRow::Subtotal{"Net", "15.00"}),
              row(ReportRow::TableHeader{{"A", "B", "C"}}),
              row(ReportRow::Table{{make::cell("Tea", Alignment::Right, true), make::cell("2", Alignment::Center)}}),
              row(ReportRow::Table{{make::cell("solo")}}), row(ReportRow::Table{}), row(ReportRow::TableHeader{})}}}),
       {"[C32b:Z]", "---", "[L24b:Sales]", "---", "cols[L24:Cash][E24:10.00]", "cols[L24b:Card][E24b:5.00]", "---",
        "cols[L24b:Net][E24b:15.00]", "[L18b:A | B | C]", "---", "[L18:Tea | 2]", "[L18:solo]", "[L18:]", "[L18b:]",
        "---", "feed", "feed"}},
      {"two sections, right-to-left titles and cells",
       make::report("Z", {},
                    {{arabic_sales, {row(ReportRow::TableHeader{{"Item", arabic_sales}})}},
                     {"Refunds", {row(ReportRow::Table{{make::cell("Tea"), make::cell(arabic_sales)}})}}},
                    {"End"}),
       {"[C32b:Z]", "---", "[R24b:" + arabic_sales + "]", "---", "[R18b:Item | " + arabic_sales + "]", "---", "feed",
        "[L24b:Refunds]", "---", "[R18:Tea | " + arabic_sales + "]", "feed", "---", "[C24:End]", "feed"}},
  };
  for (const Case& c : cases) EXPECT_EQ(section_text::of(build_report_lines(c.report)), c.expected) << c.name;
}

}  // namespace
}  // namespace brevol::printing
