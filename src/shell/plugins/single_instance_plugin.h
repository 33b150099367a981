// Keeps one running instance per user. The first instance listens on a Unix
// socket in a folder private to the user; a later launch hands its arguments
// and working directory over that socket and ends with status 0, and the
// running instance's callback is told on a runtime worker thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace brevol::shell {

using HandOver = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

// $XDG_RUNTIME_DIR/<identifier> when that variable is an absolute path, else
// the application data folder; none without either.
std::optional<std::filesystem::path> instance_dir(const std::string& identifier);

std::unique_ptr<Plugin> single_instance_plugin(std::vector<std::string> args, HandOver callback);

}  // namespace brevol::shell
