// What the install and revert commands need of the platform: where the
// running program lies, how an update archive replaces it, how the host
// restarts into the new one, and how long
// a revert's answer gets before the host ends. A state object; the host
// registers the real ones and tests their stand-ins.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "safe_update/install_archive.h"
#include "safe_update/install_folder.h"
#include "safe_update/restart.h"

namespace brevol::safe_update {

struct InstallPlatform {
  std::function<std::expected<std::filesystem::path, std::string>()> executable = install_folder::current_executable;
  std::function<std::expected<void, InstallError>(const std::filesystem::path& folder,
                                                  std::span<const std::byte> archive)>
      install = install_archive;
  Restart restart = exec_program;
  // Time for the page to receive the revert's answer and event.
  std::chrono::milliseconds end_after_revert{300};
};

}  // namespace brevol::safe_update
