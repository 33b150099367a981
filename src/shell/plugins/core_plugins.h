// The shell's own plugins that pages use: events ("event"), window control
// ("window") and web view windows ("webview").
#pragma once

#include <memory>

#include "shell/app.h"

namespace brevol::shell {

std::unique_ptr<Plugin> event_plugin();
std::unique_ptr<Plugin> window_plugin();
std::unique_ptr<Plugin> webview_plugin();

}  // namespace brevol::shell
