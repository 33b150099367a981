// The URL opener: hands addresses to the system's default handler. Pages may
// open addresses within the configured scope ("open_url"); links that would
// open a new window with http, https, mailto or tel go to the system too.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/app.h"

namespace brevol::shell {

// Opens the address with the system's default handler; false when it failed.
using Launcher = std::function<bool(const std::string& url)>;

Launcher system_launcher();

std::unique_ptr<Plugin> opener_plugin(Launcher launcher);
// For App::on_new_window_link.
LinkHandler opener_link_handler(Launcher launcher);

}  // namespace brevol::shell
