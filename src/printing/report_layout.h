// The till report's text: the title and header lines, each section's title
// and rows (label and value pairs, rules, bold subtotals, table headings and
// table rows as joined text), then the footer lines.
#pragma once

#include <vector>

#include "printing/document.h"
#include "printing/report.h"

namespace brevol::printing {

// Cannot fail.
std::vector<Section> build_report_lines(const ReportPayload& report);

}  // namespace brevol::printing
