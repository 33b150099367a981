// The manifest every finished backup carries in "manifest.json": what the
// folder saved, when and why, how the offline database was saved, the
// installer archive, and each saved file with its size and SHA-256 digest.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "instant.h"

namespace brevol_backup::manifest {

// Any RFC 3339 time; a system_clock time converts to it.
using Instant = instant::Instant;

enum class Reason { Installer, AppUpdate, Manual };
enum class DbMode { ClosedCopy, VacuumInto, None };
enum class InstallerSource { Cache, Download, Missing };

// The words each is written as, in the order of the enumeration.
inline constexpr std::array<std::pair<std::string_view, Reason>, 3> reason_words{{
    {"installer", Reason::Installer},
    {"app-update", Reason::AppUpdate},
    {"manual", Reason::Manual},
}};
inline constexpr std::array<std::pair<std::string_view, DbMode>, 3> mode_words{{
    {"closed-copy", DbMode::ClosedCopy},
    {"vacuum-into", DbMode::VacuumInto},
    {"none", DbMode::None},
}};
inline constexpr std::array<std::pair<std::string_view, InstallerSource>, 3> source_words{{
    {"cache", InstallerSource::Cache},
    {"download", InstallerSource::Download},
    {"missing", InstallerSource::Missing},
}};

std::string_view word(Reason reason);
std::string_view word(DbMode mode);
std::string_view word(InstallerSource source);

struct DbInfo {
  DbMode mode = DbMode::None;
  std::vector<std::string> files;  // backup paths, database file first
  bool operator==(const DbInfo&) const = default;
};

struct InstallerInfo {
  InstallerSource source = InstallerSource::Missing;
  std::optional<std::string> path;
  std::optional<std::string> sha256;
  std::string url;
  bool operator==(const InstallerInfo&) const = default;
};

struct FileEntry {
  std::string path;  // relative to the backup folder, "/" between parts
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const FileEntry&) const = default;
};

// Some 200 bytes a listed file: room for well over a hundred thousand files.
inline constexpr std::size_t manifest_cap = std::size_t{32} << 20;

struct Manifest {
  std::uint32_t schema = 1;
  std::string version;
  Instant created_at{};
  Reason reason = Reason::AppUpdate;
  std::string platform;
  std::optional<std::string> install_dir;
  DbInfo db;
  InstallerInfo installer;
  std::uint64_t duration_ms = 0;
  std::vector<FileEntry> files;
  bool operator==(const Manifest&) const = default;

  // folder/"manifest.json"; a file that does not parse is BadManifest, and
  // so is one that is not a regular file or is longer than manifest_cap.
  static std::expected<Manifest, error::Error> read(const std::filesystem::path& folder);
  // Written whole and flushed, but not atomically: the writer makes the
  // whole folder appear at once by renaming it.
  std::expected<void, error::Error> write(const std::filesystem::path& folder) const;
};

// The file's bytes, and reading them back; the error is the parser's message.
std::string to_text(const Manifest& manifest);
std::expected<Manifest, std::string> from_text(std::string_view bytes);

}  // namespace brevol_backup::manifest
