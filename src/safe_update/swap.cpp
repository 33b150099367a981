#include "safe_update/swap.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "safe_update/program_tree.h"

namespace brevol::safe_update {

namespace {

std::unexpected<SwapError> failure(std::string_view what, const std::filesystem::path& from,
                                   const std::filesystem::path& to, int error) {
  return std::unexpected(
      SwapError{fmt::format("{} {} to {}: {}", what, from.string(), to.string(), std::strerror(error))});
}

std::filesystem::path beside(const std::filesystem::path& folder, std::string_view suffix) {
  return folder.parent_path() / fmt::format(".{}.{}", folder.filename().string(), suffix);
}

}  // namespace

std::filesystem::path staging_for(const std::filesystem::path& folder) { return beside(folder, "incoming"); }

std::filesystem::path replaced_for(const std::filesystem::path& folder) { return beside(folder, "replaced"); }

std::expected<void, SwapError> exchange_folders(const std::filesystem::path& staging,
                                                const std::filesystem::path& folder) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int error = errno;
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP) return exchange_by_renames(staging, folder);
  return failure("exchanging", staging, folder, error);
}

std::expected<void, SwapError> exchange_by_renames(const std::filesystem::path& staging,
                                                   const std::filesystem::path& folder) {
  const auto aside = beside(folder, "previous");
  // An exchange stopped after its second rename left the tree it took out
  // of service here; the first rename cannot move a folder onto it.
  if (auto cleared = clear_leftover(aside); !cleared) return std::unexpected(SwapError{cleared.error()});
  if (::rename(folder.c_str(), aside.c_str()) != 0) return failure("moving", folder, aside, errno);
  if (::rename(staging.c_str(), folder.c_str()) != 0) {
    const int error = errno;
    // Put the old tree back; if even that fails it still lies complete at
    // the aside name, which the error names.
    if (::rename(aside.c_str(), folder.c_str()) != 0)
      return std::unexpected(SwapError{fmt::format("moving {} to {}: {}; the previous program lies at {}",
                                                   staging.string(), folder.string(), std::strerror(error),
                                                   aside.string()),
                                       false});
    return failure("moving", staging, folder, error);
  }
  // The new tree is in place; the old one takes the staging name, as after
  // an exchange. Should that fail, it stays at the aside name.
  (void)::rename(aside.c_str(), staging.c_str());
  return {};
}

}  // namespace brevol::safe_update
