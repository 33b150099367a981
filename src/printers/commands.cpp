#include "printers/commands.h"

#include "printers/jobs.h"

namespace brevol::printers {
namespace {

// The kept jobs, newest first; creates the manager when nothing printed yet.
asio::awaitable<dispatcher::Answer> get_recent_print_jobs(shell::App& app, json::CommandArgs) {
  auto jobs = co_await app.state<PrintJobManagerState>().get_or_init();
  json::OrderedJson answer = json::OrderedJson::array();
  for (const PrintJob& job : jobs->recent_jobs()) answer.push_back(job);
  co_return answer;
}

}  // namespace

dispatcher::CommandTable commands() {
  return {{"get_recent_print_jobs", dispatcher::AsTask(get_recent_print_jobs)}};
}

}  // namespace brevol::printers
