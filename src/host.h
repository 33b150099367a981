// Builds the application on a backend: every plugin, scheme, hook, state
// object and handler registered in the order the host needs them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "safe_update/guard.h"
#include "shell/app.h"
#include "shell/plugins/opener_plugin.h"
#include "support/log.h"

namespace brevol::host {

struct HostOptions {
  std::vector<std::string> args;  // this launch's command line
  // True when the start-up guard found another instance still starting.
  bool second_start = false;
  // The start-up guard's answer for a first start: the outcome to show and
  // the version to mark as up.
  safe_update::guard::Proceed guard{};
  log::Config log;
  shell::Launcher launcher;  // opens addresses with the system's handler
};

// Ends a start that cannot go on: the message on standard error, then status
// 1 at once, without running anything else of the process's teardown while
// other threads may still be at work.
[[noreturn]] void fatal(const std::string& message);

std::unique_ptr<shell::App> build_app(config::Context context, std::unique_ptr<shell::Backend> backend,
                                      HostOptions options);

}  // namespace brevol::host
