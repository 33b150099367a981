// The logging plugin: sets up the process's log facade when the application
// starts, writing each record once to standard output and once to the file.
#pragma once

#include <memory>

#include "shell/app.h"
#include "support/log.h"

namespace brevol::shell {

std::unique_ptr<Plugin> log_plugin(log::Config config);

}  // namespace brevol::shell
