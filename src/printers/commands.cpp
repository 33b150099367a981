#include "printers/commands.h"

#include "printers/discovery.h"
#include "printers/jobs.h"
#include "printers/printer_state.h"
#include "printers/system_printers.h"

namespace brevol::printers {
namespace {

// The kept jobs, newest first; creates the manager when nothing printed yet.
asio::awaitable<dispatcher::Answer> get_recent_print_jobs(shell::App& app, json::CommandArgs) {
  auto jobs = co_await app.state<PrintJobManagerState>().get_or_init();
  json::OrderedJson answer = json::OrderedJson::array();
  for (const PrintJob& job : jobs->recent_jobs()) answer.push_back(job);
  co_return answer;
}

asio::awaitable<dispatcher::Answer> start_status_monitor(shell::App& app, json::CommandArgs args) {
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
  co_return as_list(co_await printers::discover_printers(app.runtime(), {}));
}

asio::awaitable<dispatcher::Answer> discover_system_printers_command(shell::App& app, json::CommandArgs) {
  co_return as_list(co_await app.runtime().run_blocking(system_printers));
}

}  // namespace

dispatcher::CommandTable commands() {
  return {
      {"get_recent_print_jobs", dispatcher::AsTask(get_recent_print_jobs)},
      {"start_status_monitor", dispatcher::AsTask(start_status_monitor)},
      {"stop_status_monitor", dispatcher::AsTask(stop_status_monitor)},
      {"get_printer_status", dispatcher::AsTask(get_printer_status)},
      {"discover_printers", dispatcher::AsTask(discover_printers_command)},
      {"discover_system_printers", dispatcher::AsTask(discover_system_printers_command)},
  };
}

}  // namespace brevol::printers
