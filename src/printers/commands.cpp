/*
 * Builds the printers subsystem's table of host commands, which maps each command name to a task
 * handler. Each handler reads its JSON arguments, returns the first argument error as is, calls
 * into printing, discovery or monitoring, and answers with JSON, null, or the error's display
 * text. The label, kitchen ticket and report commands share one `RasterDocument` template that
 * differs only in payload key, description prefix and builder. The BLE commands are merged into
 * the same table.
 */
#include "printers/commands.h"

#include "printers/ble_commands.h"
#include "printers/direct_exchange.h"
#include "printers/discovery.h"
#include "printers/document_printing.h"
#include "printers/jobs.h"
#include "printers/printer_state.h"
#include "printers/system_printers.h"
#include "printing/kitchen_ticket.h"
#include "printing/label.h"
#include "printing/report.h"

namespace brevol::printers {
namespace {

using printing::PrinterConfig;

// The kept jobs, newest first; creates the manager when nothing printed yet.
asio::awaitable<dispatcher::Answer> get_recent_print_jobs(shell::App& app, json::CommandArgs) {
  // The manager is created on first use, so this never fails for want of earlier jobs.
  auto jobs = co_await app.state<PrintJobManagerState>().get_or_init();
  json::OrderedJson answer = json::OrderedJson::array();
  // Each job goes through its own JSON conversion.
  for (const PrintJob& job : jobs->recent_jobs()) answer.push_back(job);
  co_return answer;
}

PrintServices services_of(shell::App& app) {
  return {app.runtime(), app.state<printing::FontState>(), app.state<PrintJobManagerState>()};
}

dispatcher::Answer answer_of(const PrintResult& printed) {
  // A failure is answered with its display text. Success has no payload and is answered with null.
  if (!printed) return std::unexpected(printed.error().display());
  return nullptr;
}

asio::awaitable<dispatcher::Answer> print_receipt_command(shell::App& app, json::CommandArgs args) {
  // Arguments are checked in order, and the first missing or invalid one ends the command before
  // any later one is read.
  auto receipt = args.required<printing::ReceiptPayload>("receipt");
  if (!receipt) co_return std::unexpected(receipt.error());
  auto receipt_template = args.required<printing::ReceiptTemplateConfig>("template");
  if (!receipt_template) co_return std::unexpected(receipt_template.error());
  auto printer = args.required<PrinterConfig>("printer");
  if (!printer) co_return std::unexpected(printer.error());
  // Required, though nothing prints differently by it.
  auto locale = args.required<std::string>("locale");
  if (!locale) co_return std::unexpected(locale.error());
  // Named values only: g++ 12 destroys a temporary of a co_await expression twice.
  PrintServices services = services_of(app);
  PrintResult printed = co_await print_receipt(std::move(services), app.state<printing::LogoCache>(),
                                               std::move(*receipt), std::move(*receipt_template), std::move(*printer));
  co_return answer_of(printed);
}

// The three raster documents: the payload under `key`, then `printer`; the
// description's prefix and the payload's text that follows it; the builder.
template <class Payload, auto field, auto builder>
struct RasterDocument {
  const char* key;
  const char* description;

  asio::awaitable<dispatcher::Answer> operator()(shell::App& app, json::CommandArgs args) const {
    auto payload = args.required<Payload>(key);
    if (!payload) co_return std::unexpected(payload.error());
    auto printer = args.required<PrinterConfig>("printer");
    if (!printer) co_return std::unexpected(printer.error());
    // `field` is a pointer to member. Example: prefix "Label: " and name "Shelf 3" give "Label:
    // Shelf 3".
    std::string text = description + (*payload).*field;
    // The width is copied out before `printer` is moved into `print_document`, because the builder
    // still needs it.
    const printing::PaperWidth paper = printer->paper_width;
    // The closure owns the payload and is called with the fonts only when a copy is built.
    BuildCopy build = [payload = std::move(*payload), paper](printing::FontState& fonts) {
      return builder(payload, fonts, paper);
    };
    PrintServices services = services_of(app);
    PrintResult printed =
        co_await print_document(std::move(services), std::move(text), std::move(*printer), std::move(build));
    co_return answer_of(printed);
  }
};

asio::awaitable<dispatcher::Answer> test_print_command(shell::App& app, json::CommandArgs args) {
  auto printer = args.required<PrinterConfig>("printer");
  if (!printer) co_return std::unexpected(printer.error());
  auto outcome = co_await test_print(app.runtime(), std::move(*printer));
  if (!outcome) co_return std::unexpected(outcome.error().display());
  // The outcome becomes "answered", "noAnswer" or "cannotAnswer" through its `to_json`.
  co_return json::OrderedJson(*outcome);
}

asio::awaitable<dispatcher::Answer> open_cash_drawer_command(shell::App& app, json::CommandArgs args) {
  auto printer = args.required<PrinterConfig>("printer");
  if (!printer) co_return std::unexpected(printer.error());
  PrintResult kicked = co_await open_cash_drawer(app.runtime(), std::move(*printer));
  co_return answer_of(kicked);
}

asio::awaitable<dispatcher::Answer> start_status_monitor(shell::App& app, json::CommandArgs args) {
  // This command reads its printer under "config", not under "printer" as the others do.
  auto config = args.required<printing::PrinterConfig>("config");
  if (!config) co_return std::unexpected(config.error());
  co_await app.state<PrinterState>().start_monitor(app.runtime(), std::move(*config));
  co_return nullptr;
}

asio::awaitable<dispatcher::Answer> stop_status_monitor(shell::App& app, json::CommandArgs) {
  co_await app.state<PrinterState>().stop_monitor();
  co_return nullptr;
}

// Null until a monitor runs.
asio::awaitable<dispatcher::Answer> get_printer_status(shell::App& app, json::CommandArgs) {
  auto status = co_await app.state<PrinterState>().current_status();
  // An empty status is answered with null rather than an error.
  if (!status) co_return nullptr;
  co_return json::OrderedJson(*status);
}

json::OrderedJson as_list(const std::vector<printing::PrinterInfo>& records) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const printing::PrinterInfo& record : records) list.push_back(record);
  return list;
}

// `includeAllSerial` is the page's setting, read so that a wrong type is
// refused; the list is the same either way.
asio::awaitable<dispatcher::Answer> discover_printers_command(shell::App& app, json::CommandArgs args) {
  if (auto all_serial = args.optional<bool>("includeAllSerial"); !all_serial)
    co_return std::unexpected(all_serial.error());
  // Discovery runs with default options, and each source's failure only shortens the list.
  co_return as_list(co_await printers::discover_printers(app.runtime(), {}));
}

asio::awaitable<dispatcher::Answer> discover_system_printers_command(shell::App& app, json::CommandArgs) {
  // `system_printers` runs off the task threads, and its result is always a list.
  co_return as_list(co_await app.runtime().run_blocking(system_printers));
}

}  // namespace

dispatcher::CommandTable commands() {
  using Label = RasterDocument<printing::LabelPayload, &printing::LabelPayload::name, label_job>;
  using KitchenTicket = RasterDocument<printing::KitchenTicketPayload, &printing::KitchenTicketPayload::order_reference,
                                       kitchen_ticket_job>;
  using Report = RasterDocument<printing::ReportPayload, &printing::ReportPayload::title, report_job>;
  dispatcher::CommandTable table = {
      {"get_recent_print_jobs", dispatcher::AsTask(get_recent_print_jobs)},
      {"print_receipt", dispatcher::AsTask(print_receipt_command)},
      {"print_label", dispatcher::AsTask(Label{"label", "Label: "})},
      {"print_kitchen_ticket", dispatcher::AsTask(KitchenTicket{"ticket", "Kitchen ticket: "})},
      {"print_report", dispatcher::AsTask(Report{"report", "Report: "})},
      {"test_print", dispatcher::AsTask(test_print_command)},
      {"open_cash_drawer", dispatcher::AsTask(open_cash_drawer_command)},
      {"start_status_monitor", dispatcher::AsTask(start_status_monitor)},
      {"stop_status_monitor", dispatcher::AsTask(stop_status_monitor)},
      {"get_printer_status", dispatcher::AsTask(get_printer_status)},
      {"discover_printers", dispatcher::AsTask(discover_printers_command)},
      {"discover_system_printers", dispatcher::AsTask(discover_system_printers_command)},
  };
  // The BLE commands are added after the table is built.
  table.merge(ble_commands());
  return table;
}

}  // namespace brevol::printers
