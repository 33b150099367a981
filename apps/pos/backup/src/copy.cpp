#include "copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "hash.h"
#include "posix_file.h"

namespace brevol_backup::copy {

using error::io_err;

namespace {

constexpr std::array<std::string_view, 9> webview_caches{
    "Cache",     "Code Cache",        "GPUCache",        "GrShaderCache", "ShaderCache",
    "DawnCache", "DawnGraphiteCache", "DawnWebGPUCache", "Crashpad",
};

std::string part_text(const std::filesystem::path& part) { return posix::lossy_text(part.native()); }

// The path's parts without the empty one a trailing separator leaves.
std::vector<std::filesystem::path> parts(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> found;
  for (const auto& part : path)
    if (!part.empty()) found.push_back(part);
  return found;
}

bool is_swapped(const error::Error& failure) {
  const auto* io = std::get_if<error::Error::Io>(&failure.variant());
  return io != nullptr && io->code == posix::Refusal::not_regular;
}

}  // namespace

CopyFilter CopyFilter::all() {
  return CopyFilter{[](const std::filesystem::path&) { return true; }};
}

std::expected<void, error::Error> walk(const std::filesystem::path& root, const std::filesystem::path& start,
                                       const CopyFilter& filter, const Visitor& visit) {
  // Joining an empty start would add a trailing separator to the name.
  const auto folder = start.empty() ? root : root / start;
  const auto listing_failed = io_err("listing " + folder.string());
  std::error_code code;
  std::filesystem::directory_iterator entries{folder, code};
  if (code == std::errc::no_such_file_or_directory) return {};
  if (code) return std::unexpected(listing_failed(code));
  std::vector<std::filesystem::path> names;
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(code))
    names.push_back(entries->path().filename());
  // A failed step leaves the iterator at its end with the error in `code`.
  if (code) return std::unexpected(listing_failed(code));
  std::sort(names.begin(), names.end(),
            [](const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() < b.native(); });

  for (const auto& name : names) {
    const auto relative = start / name;
    if (!filter(relative)) continue;
    const auto full = folder / name;
    struct stat metadata {};
    if (::lstat(full.c_str(), &metadata) != 0)
      return std::unexpected(io_err("reading " + full.string())(posix::last_error()));
    if (S_ISREG(metadata.st_mode)) {
      if (auto visited = visit(full, relative, metadata); !visited) return visited;
    } else if (S_ISDIR(metadata.st_mode)) {
      if (auto walked = walk(root, relative, filter, visit); !walked) return walked;
    }
  }
  return {};
}

std::expected<std::vector<manifest::FileEntry>, error::Error> copy_tree(const std::filesystem::path& source_root,
                                                                        const std::filesystem::path& destination_root,
                                                                        const std::filesystem::path& backup_folder,
                                                                        const CopyFilter& filter) {
  std::vector<manifest::FileEntry> entries;
  auto walked = walk(source_root, {}, filter,
                     [&](const std::filesystem::path& full, const std::filesystem::path& relative,
                         const struct stat&) -> std::expected<void, error::Error> {
                       auto entry = copy_file(full, destination_root / relative, backup_folder);
                       // Skipped as the walk skips it, had it been there then.
                       if (!entry && is_swapped(entry.error())) return {};
                       if (!entry) return std::unexpected(entry.error());
                       entries.push_back(std::move(*entry));
                       return {};
                     });
  if (!walked) return std::unexpected(walked.error());
  return entries;
}

std::expected<std::uint64_t, error::Error> dir_size(const std::filesystem::path& root, const CopyFilter& filter) {
  std::uint64_t total = 0;
  auto walked = walk(root, {}, filter,
                     [&](const std::filesystem::path&, const std::filesystem::path&,
                         const struct stat& metadata) -> std::expected<void, error::Error> {
                       total += static_cast<std::uint64_t>(metadata.st_size);
                       return {};
                     });
  if (!walked) return std::unexpected(walked.error());
  return total;
}

std::expected<manifest::FileEntry, error::Error> copy_file(const std::filesystem::path& source,
                                                           const std::filesystem::path& destination,
                                                           const std::filesystem::path& backup_folder) {
  const auto parent = destination.parent_path();
  if (auto made = posix::make_dirs(parent); !made)
    return std::unexpected(io_err("creating " + parent.string())(made.error()));

  // The walk saw a regular file, but it may have been swapped since for a
  // link out of the tree, a pipe that never ends or a device that never runs dry.
  auto in = posix::open_regular(source);
  if (!in) return std::unexpected(io_err("opening " + source.string())(in.error()));
  struct stat source_info {};
  if (::fstat(in->get(), &source_info) != 0)
    return std::unexpected(io_err("reading " + source.string())(posix::last_error()));

  const auto creating = io_err("creating " + destination.string());
  auto out = posix::open(destination, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!out) return std::unexpected(creating(out.error()));
  if (::fchmod(out->get(), source_info.st_mode & 0777) != 0) return std::unexpected(creating(posix::last_error()));

  const auto buffer = std::make_unique_for_overwrite<char[]>(chunk_bytes);
  Sha256 sha;
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t got = ::read(in->get(), buffer.get(), chunk_bytes);
    if (got < 0) return std::unexpected(io_err("reading " + source.string())(posix::last_error()));
    if (got == 0) break;
    const std::string_view chunk{buffer.get(), static_cast<std::size_t>(got)};
    sha.update(chunk.data(), chunk.size());
    if (auto written = posix::write_all(out->get(), chunk); !written)
      return std::unexpected(io_err("writing " + destination.string())(written.error()));
    size += chunk.size();
  }
  return manifest::FileEntry{relative_slash(destination, backup_folder), size, sha.hex_digest()};
}

std::string relative_slash(const std::filesystem::path& path, const std::filesystem::path& base) {
  const auto path_parts = parts(path);
  const auto base_parts = parts(base);
  std::size_t skip = 0;
  if (base_parts.size() <= path_parts.size() && std::equal(base_parts.begin(), base_parts.end(), path_parts.begin()))
    skip = base_parts.size();
  std::string text;
  for (std::size_t i = skip; i < path_parts.size(); ++i) {
    if (i > skip) text += '/';
    text += part_text(path_parts[i]);
  }
  return text;
}

std::filesystem::path from_slash(const std::filesystem::path& base, std::string_view relative) {
  std::filesystem::path path = base;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const auto part = relative.substr(0, slash);
    if (!part.empty()) path /= std::filesystem::path(part);
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return path;
}

bool is_webview_cache(const std::filesystem::path& relative) {
  return std::any_of(relative.begin(), relative.end(), [](const std::filesystem::path& part) {
    return std::find(webview_caches.begin(), webview_caches.end(), part.native()) != webview_caches.end();
  });
}

}  // namespace brevol_backup::copy
