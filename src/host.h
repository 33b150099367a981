// Builds the application on a backend: every plugin, scheme, hook, state
// object and handler registered in the order the host needs them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "safe_update/guard.h"
#include "safe_update/install_platform.h"
#include "shell/app.h"
#include "shell/plugins/opener_plugin.h"
#include "shell/plugins/single_instance_plugin.h"
#include "shell/plugins/sql_plugin.h"
#include "support/log.h"

namespace brevol::host {

struct HostOptions {
  // This launch's claim to be the running instance, made before the display
  // was opened; the default claim leaves the single instance off.
  shell::FirstInstance instance;
  // True when the start-up guard found another instance still starting.
  bool second_start = false;
  // The start-up guard's answer for a first start: the outcome to show and
  // the version to mark as up.
  safe_update::guard::Proceed guard{};
  log::Config log;
  shell::Launcher launcher;  // opens addresses with the system's handler
  shell::SqlLimits sql_limits;
  // Where the running program lies and how the host restarts after an update.
  safe_update::InstallPlatform install;
};

// Ends a start that cannot go on: the message as an Error line of the log
// (when the log file is open) and on standard error, then status 1 at once,
// without running anything else of the process's teardown while other
// threads may still be at work.
[[noreturn]] void fatal(const std::string& message);

// The message a start ends with when the application could not run: a setup
// hook's failure as the shell words it ("Failed to setup app: ..."), any
// other failure as a failure to run the application.
std::string run_failure_message(const std::string& error);

std::unique_ptr<shell::App> build_app(config::Context context, std::unique_ptr<shell::Backend> backend,
                                      HostOptions options);

}  // namespace brevol::host
