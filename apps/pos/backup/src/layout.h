// Where the safe update keeps its files: every backup, recovery and state-file
// path derives from one application data root. The path functions only
// compute; nothing touches the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brevol_backup::layout {

// A version's folder name: ASCII letters, digits, "+", "-" and "." stay, every
// other character becomes one "_", dots are stripped from both ends, and
// nothing left becomes "unknown". The name can neither leave "backups" nor
// collide with the hidden ".incoming-" and ".replaced-" folders.
std::string sanitize(std::string_view version);

class Layout {
 public:
  explicit Layout(std::filesystem::path root) : root_(std::move(root)) {}

  // Rooted at the application data directory; none when the user has none.
  static std::optional<Layout> for_app(std::string_view identifier);

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path backup_dir(std::string_view version) const;
  std::filesystem::path incoming_dir(std::string_view version) const;
  std::filesystem::path replaced_dir(std::string_view version) const;
  std::filesystem::path recovery_dir() const;
  std::filesystem::path skip_version_file() const;

 private:
  std::filesystem::path root_;
};

}  // namespace brevol_backup::layout
