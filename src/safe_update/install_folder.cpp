/*
 * Builds and checks install-folder paths. program_in joins <folder>/bin/brevol-pos, and
 * current_executable reads the /proc/self/exe link. of_executable goes two parents up from an
 * executable and accepts that folder only when all three names match and the folder is a
 * directory.
 */
#include "safe_update/install_folder.h"

#include <system_error>

namespace brevol::safe_update::install_folder {

namespace {
constexpr std::string_view program_folder = "bin";
constexpr std::string_view program_name = "brevol-pos";
}  // namespace

std::filesystem::path program_in(const std::filesystem::path& folder) {
  return folder / program_folder / program_name;
}

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

std::expected<std::filesystem::path, std::string> of_executable(const std::filesystem::path& executable) {
  const auto bin = executable.parent_path();
  const auto folder = bin.parent_path();
  std::error_code error;
  // A failed is_directory check sets error but only yields false, so any error there also answers
  // not_in_bundle.
  if (executable.filename() != program_name || bin.filename() != program_folder ||
      folder.filename() != folder_name || !std::filesystem::is_directory(folder, error))
    return std::unexpected(std::string(not_in_bundle));
  return folder;
}

}  // namespace brevol::safe_update::install_folder
