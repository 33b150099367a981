// update_start and the update pass it starts in the background: check the
// release server, download the offered archive with progress, have its
// signature verified, probe that the offline database can be copied, and
// leave the verified update waiting in the state holder as "ready". Nothing
// is installed here. The web application follows the pass only through
// "brevol://update-state" events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command_table.h"
#include "safe_update/snapshot.h"

namespace brevol::safe_update {

// Main thread. From "idle", "done" or "failed": "checking" at once, and a
// pass spawned on the runtime; in any other state nothing. Answers null.
dispatcher::Answer update_start(shell::App& app, const json::CommandArgs& args);

// Turns download chunks into the "downloading" states worth an event: one
// per change of the whole percentage, the first chunk always.
class DownloadReport {
 public:
  explicit DownloadReport(std::string version) : version_(std::move(version)) {}
  std::optional<update_state::Downloading> add(std::uint64_t chunk, std::optional<std::uint64_t> total);

 private:
  std::string version_;
  std::uint64_t received_ = 0;
  std::optional<std::uint32_t> last_pct_;
};

}  // namespace brevol::safe_update
