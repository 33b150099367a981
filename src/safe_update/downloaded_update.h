// A release offered by the update server and, once fetched and verified, its
// archive: what an update pass leaves in the state holder for an install.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brevol::safe_update {

// The release record served at the update endpoint.
struct UpdateRecord {
  std::string version;
  std::optional<std::string> notes;
  std::string date;
  std::string url;
  std::string signature;  // the minisign signature file's text
};

// A verified archive waiting for update_install_now; kept in memory only.
struct DownloadedUpdate {
  UpdateRecord record;
  std::vector<std::byte> archive;
};

}  // namespace brevol::safe_update
