/*
 * Turns a version string into a folder name that stays one plain entry under "backups", and builds
 * each backup, staging and recovery path from the layout's root. for_app takes that root from the
 * platform's data directory lookup, and gives none when the lookup gives none.
 */
#include "layout.h"

#include "support/platform_paths.h"

namespace brevol_backup::layout {

namespace {

// Only these ASCII bytes are copied as they are; no byte of 0x80 or above passes, so no non-ASCII
// character survives.
bool kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// A UTF-8 continuation byte has the form 10xxxxxx.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::string sanitize(std::string_view version) {
  std::string name;
  // Set by a byte of 0x80 or above and cleared by any ASCII byte, so a stray continuation byte
  // after ASCII still becomes its own "_".
  bool in_multibyte = false;
  for (const char c : version) {
    const auto byte = static_cast<unsigned char>(c);
    // A UTF-8 character of several bytes is one character: its continuation
    // bytes add nothing after the "_" its lead byte gave.
    if (in_multibyte && is_continuation(byte)) continue;
    // For "1.0é", which ends in C3 A9, the lead byte C3 adds "_" and A9 is skipped, giving "1.0_".
    in_multibyte = byte >= 0x80;
    name += kept(c) ? c : '_';
  }
  // Leading dots go, so no name can begin with the dot of the hidden folders. "", "." and ".." all
  // have no other character and become "unknown".
  const auto first = name.find_first_not_of('.');
  if (first == std::string::npos) return "unknown";
  const auto last = name.find_last_not_of('.');
  // A non-dot byte exists here, so last is at or after first; "..x." becomes "x".
  return name.substr(first, last - first + 1);
}

std::optional<Layout> Layout::for_app(std::string_view identifier) {
  auto root = brevol::paths::app_data_dir(identifier);
  if (!root) return std::nullopt;
  return Layout{std::move(*root)};
}

std::filesystem::path Layout::backup_dir(std::string_view version) const {
  return root_ / "backups" / sanitize(version);
}

std::filesystem::path Layout::incoming_dir(std::string_view version) const {
  // sanitize strips leading dots, so no backup_dir name can equal this hidden sibling or the
  // ".replaced-" one.
  return root_ / "backups" / (".incoming-" + sanitize(version));
}

std::filesystem::path Layout::replaced_dir(std::string_view version) const {
  return root_ / "backups" / (".replaced-" + sanitize(version));
}

std::filesystem::path Layout::recovery_dir() const { return root_ / "recovery"; }

std::filesystem::path Layout::skip_version_file() const { return recovery_dir() / "skip-version.json"; }

}  // namespace brevol_backup::layout
