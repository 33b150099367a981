// The host serving the document print check page, with the commands the page
// needs beyond the till's own:
//   check_scenario                 the scenario named by BREVOL_DOCUMENT_CHECK
//   check_print_surfaces           the print surfaces' labels, as the backend lists them
//   check_windows                  the labels of the other windows
//   check_wait_until_printing      answers once a web process of the host has kept
//                                  running through five looks in a row (60 s at most)
//   check_quit                     quits the host as the menu's Quit does
#include <cstdlib>

#include "printing/document_scheme.h"
#include "printing/web_processes.h"
#include "testing/check_host.h"

namespace {

using namespace brevol;

bool check_command(shell::App& app, shell::Call& call) {
  if (call.command == "check_scenario") {
    const char* scenario = std::getenv("BREVOL_DOCUMENT_CHECK");
    call.responder.resolve(scenario ? scenario : "");
    return true;
  }
  if (call.command == "check_print_surfaces" || call.command == "check_windows") {
    const bool surfaces = call.command == "check_print_surfaces";
    auto labels = app.backend().windows();
    std::erase_if(labels, [surfaces](const std::string& label) {
      return label.starts_with(printing::print_surface_prefix) != surfaces;
    });
    call.responder.resolve(labels);
    return true;
  }
  if (call.command == "check_wait_until_printing") {
    brevol_testing::when_a_web_process_keeps_running([answer = call.responder](bool running) {
      if (running) return answer.resolve(true);
      answer.reject("no web process kept running");
    });
    return true;
  }
  if (call.command == "check_quit") {
    call.responder.resolve(nullptr);
    app.exit(0);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) { return brevol_testing::run_check_host(argc, argv, {}, check_command); }
