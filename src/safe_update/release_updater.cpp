#include "safe_update/release_updater.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "safe_update/release_record.h"
#include "safe_update/version.h"

namespace brevol::safe_update {

namespace {

UpdaterError failure(std::string text) { return {UpdaterError::Kind::failed, std::move(text)}; }

// The release record is not signed, so the version it offers counts only as
// far as the signature vouches for it: the trusted comment, signed with the
// archive, must hold exactly one field "version:<the offered version>"
// (fields are separated by blanks or tabs, as minisign writes its own).
// Otherwise an old archive, validly signed, could be installed under a newer
// version's number and then kept or restored as that version.
std::expected<void, std::string> signed_for(std::string_view trusted_comment, std::string_view offered) {
  constexpr std::string_view field = "version:";
  std::optional<std::string_view> named;
  for (std::size_t start = 0; start < trusted_comment.size();) {
    const auto end = std::min(trusted_comment.find_first_of(" \t", start), trusted_comment.size());
    const auto part = trusted_comment.substr(start, end - start);
    if (part.starts_with(field)) {
      if (named) return std::unexpected(std::string("its trusted comment names more than one version"));
      named = part.substr(field.size());
    }
    start = end + 1;
  }
  if (!named) return std::unexpected(std::string("its trusted comment names no version"));
  if (*named != offered) return std::unexpected(fmt::format("it was made for version {}, not {}", *named, offered));
  return {};
}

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
  auto comment = minisign::verify(key_, update.signature, archive);
  auto verified = comment ? signed_for(*comment, update.version) : std::unexpected(comment.error());
  if (!verified)
    return std::unexpected(UpdaterError{UpdaterError::Kind::signature_invalid,
                                        fmt::format("the update's signature is invalid: {}", verified.error())});
  return archive;
}

}  // namespace brevol::safe_update
