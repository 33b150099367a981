// A test program's host on GTK, serving the check page linked into it: it
// starts as the till does (the log first, a later launch handing over
// before any display), with the test's own options and a command handler
// that may take extra commands before the dispatcher.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "config.h"
#include "dispatcher.h"
#include "host.h"
#include "shell/backends/gtk/gtk_backend.h"
#include "support/platform_paths.h"

namespace brevol_testing {

// Answers true when it took the call; other calls go to the dispatcher.
using ExtraCommands = std::function<bool(brevol::shell::App&, brevol::shell::Call&)>;

inline int run_check_host(int argc, char** argv, brevol::host::HostOptions options, ExtraCommands extra = {}) {
  using namespace brevol;
  auto context = config::build_context();
  if (!context) return 101;
  options.log.file = paths::log_file(config::identifier, config::product_name);
  options.launcher = shell::system_launcher();
  (void)log::init(options.log);
  auto claim = shell::claim_instance(std::string(config::identifier), std::vector<std::string>(argv, argv + argc));
  if (std::holds_alternative<shell::LaterLaunch>(claim)) return 0;
  options.instance = std::get<shell::FirstInstance>(std::move(claim));
  auto backend = shell::GtkBackend::create();
  if (!backend) return 1;
  auto app = host::build_app(std::move(*context), std::move(*backend), std::move(options));
  app->command_handler([extra = std::move(extra)](shell::App& app, shell::Call& call) {
    return (extra && extra(app, call)) || dispatcher::dispatch(app, call);
  });
  auto ended = app->run();
  return ended ? *ended : 1;
}

}  // namespace brevol_testing
