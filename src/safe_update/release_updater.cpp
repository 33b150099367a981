#include "safe_update/release_updater.h"

#include <fmt/format.h>

#include "safe_update/release_record.h"
#include "safe_update/version.h"

namespace brevol::safe_update {

namespace {

UpdaterError failure(std::string text) { return {UpdaterError::Kind::failed, std::move(text)}; }

}  // namespace

std::expected<std::shared_ptr<ReleaseUpdater>, std::string> ReleaseUpdater::make(UpdaterSettings settings) {
  if (!settings.endpoint.starts_with("https://"))
    return std::unexpected(fmt::format("the release endpoint {} is not an https address", settings.endpoint));
  auto key = minisign::parse_public_key(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  return std::make_shared<ReleaseUpdater>(std::move(settings), *key);
}

std::expected<std::optional<UpdateRecord>, UpdaterError> ReleaseUpdater::check(std::string_view running) {
  std::string text;
  auto fetched = https_get(settings_.endpoint, settings_.record_limits, peer(),
                           [&text](std::span<const std::byte> chunk, std::optional<std::uint64_t>) {
                             text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                           });
  if (!fetched)
    return std::unexpected(failure(fmt::format("could not fetch the release record: {}", fetched.error())));
  auto record = parse_release_record(text);
  if (!record) return std::unexpected(failure(record.error()));
  if (!version_below(running, record->version)) return std::nullopt;
  return *std::move(record);
}

std::expected<std::vector<std::byte>, UpdaterError> ReleaseUpdater::download(const UpdateRecord& update,
                                                                             const DownloadProgress& progress) {
  std::vector<std::byte> archive;
  auto fetched = https_get(update.url, settings_.archive_limits, peer(),
                           [&](std::span<const std::byte> chunk, std::optional<std::uint64_t> total) {
                             archive.insert(archive.end(), chunk.begin(), chunk.end());
                             progress(chunk.size(), total);
                           });
  if (!fetched) return std::unexpected(failure(fmt::format("could not download the update: {}", fetched.error())));
  if (auto verified = minisign::verify(key_, update.signature, archive); !verified)
    return std::unexpected(UpdaterError{UpdaterError::Kind::signature_invalid,
                                        fmt::format("the update's signature is invalid: {}", verified.error())});
  return archive;
}

}  // namespace brevol::safe_update
