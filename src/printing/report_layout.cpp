/*
 * Turns a ReportPayload into printable sections in a fixed order. First comes a centred heading of
 * the title at size 32 bold with the header lines at 24, then a rule. Each report section adds its
 * title, a rule, its rows and a feed. A rule and the centred footer follow only when there are
 * footer lines, and a final feed closes the report. Label-value and subtotal rows become
 * two-column rows at 24; table headings and rows become single joined lines at 18.
 */
#include "printing/report_layout.h"

#include <string>
#include <variant>

#include "printing/overloaded.h"
#include "printing/rtl_align.h"

namespace brevol::printing {
namespace {

// Aligns the line by its own script: right when it holds right-to-left characters, left otherwise.
TextLine placed(std::string text, float size, bool bold) {
  const LineAlign align = rtl_align(text);
  return TextLine{std::move(text), size, bold, align};
}

// A table row is one line of text, not a grid: cells are not padded.
template <class Range, class Text>
std::string joined(const Range& parts, Text text_of) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += " | ";
    out += text_of(part);
    first = false;
  }
  return out;
}

void add_row(std::vector<Section>& out, const ReportRow& row) {
  std::visit(Overloaded{
                 [&out](const ReportRow::LabelValue& kind) {
                   out.push_back(two_col(kind.label, kind.value, kind.bold, 24));
                 },
                 [&out](const ReportRow::Separator&) { out.push_back(Separator{}); },
                 [&out](const ReportRow::Subtotal& kind) { out.push_back(two_col(kind.label, kind.value, true, 24)); },
                 [&out](const ReportRow::TableHeader& kind) {
                   // The heading prints bold at 18 and is followed by its own rule; table rows use
                   // the same size without bold.
                   out.push_back(
                       Lines{{placed(joined(kind.columns, [](const std::string& c) { return c; }), 18, true)}});
                   out.push_back(Separator{});
                 },
                 [&out](const ReportRow::Table& kind) {
                   out.push_back(
                       Lines{{placed(joined(kind.cells, [](const TableCell& c) { return c.text; }), 18, false)}});
                 },
             },
             row.kind);
}

}  // namespace

std::vector<Section> build_report_lines(const ReportPayload& report) {
  std::vector<Section> out;
  Lines heading{{{report.title, 32, true, LineAlign::Center}}};
  for (const std::string& line : report.header_lines) heading.lines.push_back({line, 24, false, LineAlign::Center});
  out.push_back(std::move(heading));
  out.push_back(Separator{});

  for (const ReportSection& section : report.sections) {
    out.push_back(Lines{{placed(section.title, 24, true)}});
    out.push_back(Separator{});
    for (const ReportRow& row : section.rows) add_row(out, row);
    out.push_back(Feed{});
  }

  if (!report.footer_lines.empty()) {
    out.push_back(Separator{});
    Lines footer;
    for (const std::string& line : report.footer_lines) footer.lines.push_back({line, 24, false, LineAlign::Center});
    out.push_back(std::move(footer));
  }
  out.push_back(Feed{});
  return out;
}

}  // namespace brevol::printing
