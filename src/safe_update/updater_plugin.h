// The updater plugin: makes the release updater from the build's settings
// when the application starts and hands it to the update state holder; an
// unusable setting is handed over as the error each update pass reports.
// It has no commands for pages. As the application ends it stops any
// transfer still running, so the end never waits for the network.
#pragma once

#include <memory>

#include "safe_update/release_updater.h"
#include "shell/app.h"

namespace brevol::safe_update {

std::unique_ptr<shell::Plugin> updater_plugin(UpdaterSettings settings);

}  // namespace brevol::safe_update
