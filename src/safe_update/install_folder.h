// The Linux install folder the till runs from, which an update replaces
// whole: a folder named "Brevol" (by default <prefix>/Brevol, as
// `cmake --install` lays it out) holding bin/brevol-pos, bin/brevol-recovery
// and everything else the program needs. Only a program started from such a
// folder may update itself: replacing the parent of any other executable
// (a build tree, /usr) would take unrelated files with it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brevol::safe_update::install_folder {

inline constexpr std::string_view folder_name = "Brevol";
inline constexpr std::string_view not_in_bundle = "this app is not running from a bundle";

// The host program inside an install folder.
std::filesystem::path program_in(const std::filesystem::path& folder);

// The path of the running program; the error is the operating system's text.
std::expected<std::filesystem::path, std::string> current_executable();

// The install folder of a program at <folder>/bin/brevol-pos, where <folder>
// is named "Brevol" and exists; otherwise not_in_bundle.
std::expected<std::filesystem::path, std::string> of_executable(const std::filesystem::path& executable);

}  // namespace brevol::safe_update::install_folder
