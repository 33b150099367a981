// What an update pass asks of the updater: whether the release server
// offers a version newer than the running one, and the offered archive,
// downloaded with progress and verified against the trusted key. The
// release updater speaks to the real server; tests put their own in its
// place through SafeUpdate::use_updater.
//
// Both calls block on the network: run them on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "safe_update/downloaded_update.h"

namespace brevol::safe_update {

struct UpdaterError {
  // A signature that does not hold is told apart from every other failure:
  // the till shows it as a refused update, not a network trouble.
  enum class Kind { failed, signature_invalid };
  Kind kind = Kind::failed;
  std::string text;
  const std::string& display() const { return text; }
};

// Told the length of each chunk as it arrives, with the announced total
// length when the server gave one.
using DownloadProgress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // The offered release when it is newer than `running`; none otherwise.
  virtual std::expected<std::optional<UpdateRecord>, UpdaterError> check(std::string_view running) = 0;
  // The archive, only once its signature holds.
  virtual std::expected<std::vector<std::byte>, UpdaterError> download(const UpdateRecord& update,
                                                                       const DownloadProgress& progress) = 0;
  // The application is ending: a running call ends soon with an error, and
  // later calls at once, so the end never waits for the network. Any thread.
  virtual void stop() {}
};

}  // namespace brevol::safe_update
