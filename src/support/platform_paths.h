// Where this user's data and log file live, from the XDG variables with the
// HOME fallbacks. Every component asks here; nothing is created on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace brevol::paths {

// $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>; none
// when neither variable holds an absolute path.
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

// $XDG_STATE_HOME/<identifier>/<product name>.log, else the same under
// $HOME/.local/state; none when neither variable holds an absolute path.
std::optional<std::filesystem::path> log_file(std::string_view identifier, std::string_view product_name);

}  // namespace brevol::paths
