// The bytes of one copy of each printed document, and the copies of a job.
// Every builder draws under FontState's two locks (font system first) and
// releases them before encoding; it blocks on those locks and on drawing,
// so call it on the runtime's blocking pool. A drawing or lock failure is
// returned unchanged and nothing is sent.
//
//   auto copy = receipt_job(receipt, receipt_template, fonts, logo);
//   auto job = repeat_copies(*copy, config.copies);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "error/print_error.h"
#include "printing/bitmap.h"
#include "printing/document.h"
#include "printing/fonts.h"
#include "printing/kitchen_ticket.h"
#include "printing/label.h"
#include "printing/receipt.h"
#include "printing/report.h"
#include "printing/types.h"

namespace brevol::printers {

using JobBytes = std::expected<std::vector<std::uint8_t>, error::PrintError>;

// ESC @, then the sections drawn at the paper's width as raster bands.
JobBytes raster_job(std::vector<printing::Section> sections, printing::FontState& fonts, printing::PaperWidth paper);

// ESC @; the logo centred, when given; the receipt drawn at the template's
// width; the barcode block when the template shows it, the receipt has one
// and does not hide it; the sign-off unless hidden; the feed and the cut.
JobBytes receipt_job(const printing::ReceiptPayload& receipt, const printing::ReceiptTemplateConfig& receipt_template,
                     printing::FontState& fonts, std::optional<printing::PackedBitmap> logo);

// raster_job of the document's lines, then the feed and the cut; a label
// puts its code block between the two.
JobBytes report_job(const printing::ReportPayload& report, printing::FontState& fonts, printing::PaperWidth paper);
JobBytes kitchen_ticket_job(const printing::KitchenTicketPayload& ticket, printing::FontState& fonts,
                            printing::PaperWidth paper);
JobBytes label_job(const printing::LabelPayload& label, printing::FontState& fonts, printing::PaperWidth paper);

inline constexpr std::uint32_t max_copies = 10;

// `copies` of 0 counts as 1 and anything above max_copies as max_copies.
std::uint32_t copies_to_print(std::uint32_t copies);
// One copy's bytes back to back, copies_to_print(copies) times.
std::vector<std::uint8_t> repeat_copies(const std::vector<std::uint8_t>& copy, std::uint32_t copies);

}  // namespace brevol::printers
