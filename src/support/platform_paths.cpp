#include "support/platform_paths.h"

#include <cstdlib>
#include <string>

namespace brevol::paths {
namespace {

// A relative or empty value would make the folder depend on the working
// directory, so it counts as unset.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::filesystem::path path{value};
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> base_dir(const char* xdg_name, const char* home_suffix) {
  if (auto xdg = absolute_env(xdg_name)) return xdg;
  if (auto home = absolute_env("HOME")) return *home / ".local" / home_suffix;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
  auto base = base_dir("XDG_DATA_HOME", "share");
  if (!base) return std::nullopt;
  return *base / identifier;
}

std::optional<std::filesystem::path> log_file(std::string_view identifier, std::string_view product_name) {
  auto base = base_dir("XDG_STATE_HOME", "state");
  if (!base) return std::nullopt;
  return *base / identifier / (std::string{product_name} + ".log");
}

}  // namespace brevol::paths
