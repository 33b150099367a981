// The updater that speaks to the release server: the release record at the
// configured endpoint, then the archive it names, checked against the
// configured minisign key before anyone sees a byte of it. Made once at
// start-up from the build's settings; tests point it at their own server.
// Any thread; stop() may come from another thread while a call runs.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "safe_update/download.h"
#include "safe_update/minisign.h"
#include "safe_update/updater.h"

namespace brevol::safe_update {

struct UpdaterSettings {
  std::string endpoint;  // the release record's https address
  std::string pubkey;    // Base64 of the minisign public-key file
  std::string ca_file;   // empty: the system's certificate authorities
  TransferLimits record_limits = TransferLimits::for_record();
  TransferLimits archive_limits = TransferLimits::for_archive();
};

class ReleaseUpdater final : public Updater {
 public:
  // Fails when the endpoint is not https or the key is unusable.
  static std::expected<std::shared_ptr<ReleaseUpdater>, std::string> make(UpdaterSettings settings);

  std::expected<std::optional<UpdateRecord>, UpdaterError> check(std::string_view running) override;
  std::expected<std::vector<std::byte>, UpdaterError> download(const UpdateRecord& update,
                                                               const DownloadProgress& progress) override;
  void stop() override { stopping_ = true; }

  ReleaseUpdater(UpdaterSettings settings, minisign::PublicKey key)
      : settings_(std::move(settings)), key_(key) {}

 private:
  TransferPeer peer() const { return {settings_.ca_file, &stopping_}; }

  UpdaterSettings settings_;
  minisign::PublicKey key_;
  std::atomic<bool> stopping_ = false;
};

}  // namespace brevol::safe_update
