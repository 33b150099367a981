#include "printers/document_printing.h"

#include <chrono>
#include <optional>
#include <utility>

#include "support/log.h"

namespace brevol::printers {
namespace {

bool wants_logo(const printing::ReceiptPayload& receipt, const printing::ReceiptTemplateConfig& receipt_template) {
  return receipt_template.show_logo && !receipt.hides("logo") && receipt_template.logo_url.has_value();
}

// A logo never stops a receipt: whatever went wrong is logged and the
// receipt prints without it. An address whose download failed lately was
// logged then: until it is tried again its receipts go without the logo
// and without another warning.
asio::awaitable<std::optional<printing::PackedBitmap>> fetch_logo(runtime::Runtime& runtime,
                                                                  const printing::LogoCache& logos,
                                                                  printing::ReceiptTemplateConfig receipt_template) {
  const bool known_failure =
      logos.download_failed_recently(*receipt_template.logo_url, std::chrono::steady_clock::now());
  auto logo = co_await logos.get_or_process(runtime, *receipt_template.logo_url, receipt_template.paper_width,
                                            receipt_template.logo_size);
  if (logo) co_return std::move(*logo);
  if (!known_failure) log::warn(print_commands_target, "Logo printing failed, skipping: {}", logo.error().display());
  co_return std::nullopt;
}

// The copies to paper; the job id stays here, the page only learns the end.
asio::awaitable<PrintResult> run_job(const PrintServices& services, std::string description,
                                     printing::PrinterConfig printer, const std::vector<std::uint8_t>& copy) {
  std::vector<std::uint8_t> bytes = repeat_copies(copy, printer.copies);
  auto id = co_await execute_with_retry(services.runtime, services.jobs, std::move(printer), std::move(description),
                                        std::move(bytes), services.timing);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return PrintResult{};
}

}  // namespace

asio::awaitable<PrintResult> print_receipt(PrintServices services, const printing::LogoCache& logos,
                                           printing::ReceiptPayload receipt,
                                           printing::ReceiptTemplateConfig receipt_template,
                                           printing::PrinterConfig printer) {
  std::optional<printing::PackedBitmap> logo;
  if (wants_logo(receipt, receipt_template)) logo = co_await fetch_logo(services.runtime, logos, receipt_template);
  std::string description = "Receipt #" + receipt.transaction_number;
  // Named, not a temporary: g++ 12 destroys a temporary lambda in a
  // co_await expression twice.
  auto build = [&fonts = services.fonts, &receipt, &receipt_template, &logo] {
    return receipt_job(receipt, receipt_template, fonts, std::move(logo));
  };
  JobBytes copy = co_await services.runtime.run_blocking(std::move(build));
  if (!copy) co_return std::unexpected(std::move(copy.error()));
  co_return co_await run_job(services, std::move(description), std::move(printer), *copy);
}

asio::awaitable<PrintResult> print_document(PrintServices services, std::string description,
                                            printing::PrinterConfig printer, BuildCopy build) {
  auto build_with_fonts = [&fonts = services.fonts, &build] { return build(fonts); };
  JobBytes copy = co_await services.runtime.run_blocking(std::move(build_with_fonts));
  if (!copy) co_return std::unexpected(std::move(copy.error()));
  co_return co_await run_job(services, std::move(description), std::move(printer), *copy);
}

}  // namespace brevol::printers
