// From a document to a finished print job: the receipt (its logo first,
// skipped with a warning when it cannot be had) and the raster documents
// (label, kitchen ticket, report). One copy is built on the runtime's
// blocking pool; a rendering failure answers at once and creates no job.
// Otherwise the copies go to execute_with_retry under the job's description.
//
//   PrintServices services{app.runtime(), fonts, jobs};
//   auto printed = co_await print_receipt(services, logos, receipt, receipt_template, printer);
//
// The services and the logo cache are borrowed across suspensions: they must
// outlive the call (the host's state objects do).
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "error/print_error.h"
#include "printers/job_builders.h"
#include "printers/job_execution.h"
#include "printers/jobs.h"
#include "printing/fonts.h"
#include "printing/logo_cache.h"
#include "printing/receipt.h"
#include "printing/types.h"
#include "runtime/runtime.h"

namespace brevol::printers {

struct PrintServices {
  runtime::Runtime& runtime;
  printing::FontState& fonts;
  PrintJobManagerState& jobs;
  JobTiming timing{};
};

using PrintResult = std::expected<void, error::PrintError>;

// The log target of the print commands' warnings.
inline constexpr std::string_view print_commands_target = "brevol_pos_lib::printing::commands";

// The logo is asked for only when the template shows one, has its address
// and the receipt does not hide "logo"; the template's paper width decides
// the logo's and the receipt's width, the printer's plays no part.
asio::awaitable<PrintResult> print_receipt(PrintServices services, const printing::LogoCache& logos,
                                           printing::ReceiptPayload receipt,
                                           printing::ReceiptTemplateConfig receipt_template,
                                           printing::PrinterConfig printer);

// Builds one copy with the fonts (on the blocking pool).
using BuildCopy = std::function<JobBytes(printing::FontState&)>;

asio::awaitable<PrintResult> print_document(PrintServices services, std::string description,
                                            printing::PrinterConfig printer, BuildCopy build);

}  // namespace brevol::printers
