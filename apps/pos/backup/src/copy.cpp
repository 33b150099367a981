#include "copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "hash.h"
#include "posix_file.h"
#include "support/private_file.h"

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

// Page-aligned, so the kernel can move whole pages.
struct AlignedFree {
  void operator()(char* bytes) const { std::free(bytes); }
};
using Buffer = std::unique_ptr<char, AlignedFree>;

Buffer copy_buffer() {
  auto* bytes = static_cast<char*>(std::aligned_alloc(4096, chunk_bytes));
  if (bytes == nullptr) throw std::bad_alloc{};
  return Buffer{bytes};
}

// Written bytes are handed to the disk every this many, while the copy goes
// on: the flush at the end then finds little left, and the disk's time hides
// the hashing instead of following it.
constexpr std::uint64_t writeback_bytes = 8 * chunk_bytes;

void start_writeback(int fd, std::uint64_t from, std::uint64_t to) {
  // Only a head start; the flush that makes the backup count comes later.
  (void)::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
}

std::expected<manifest::FileEntry, error::Error> copy_file_with(char* buffer, const std::filesystem::path& source,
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
  (void)::posix_fadvise(in->get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  const auto creating = io_err("creating " + destination.string());
  auto out = brevol::paths::create_private_file(destination);
  if (!out) return std::unexpected(creating(out.error()));
  if (::fchmod(out->get(), source_info.st_mode & 0777) != 0) return std::unexpected(creating(posix::last_error()));

  Sha256 sha;
  std::uint64_t size = 0;
  std::uint64_t handed_to_disk = 0;
  for (;;) {
    const ssize_t got = ::read(in->get(), buffer, chunk_bytes);
    if (got < 0) return std::unexpected(io_err("reading " + source.string())(posix::last_error()));
    if (got == 0) break;
    const std::string_view chunk{buffer, static_cast<std::size_t>(got)};
    sha.update(chunk.data(), chunk.size());
    if (auto written = posix::write_all(out->get(), chunk); !written)
      return std::unexpected(io_err("writing " + destination.string())(written.error()));
    size += chunk.size();
    if (size - handed_to_disk >= writeback_bytes) {
      start_writeback(out->get(), handed_to_disk, size);
      handed_to_disk = size;
    }
  }
  if (size > handed_to_disk) start_writeback(out->get(), handed_to_disk, size);
  return manifest::FileEntry{relative_slash(destination, backup_folder), size, sha.hex_digest()};
}

struct Found {
  std::filesystem::path full;
  std::filesystem::path relative;
};

// Below this much a tree is copied on the calling thread alone: threads
// would cost more than they save.
constexpr std::uint64_t parallel_from_bytes = 16 * chunk_bytes;

std::size_t copy_threads(std::size_t files, std::uint64_t bytes) {
  if (bytes < parallel_from_bytes) return 1;
  // Hashing is the CPU's share of the copy; a few threads keep it under
  // the disk's time without crowding a till that is still serving.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({files, cores, std::size_t{4}});
}

// Copies every file, each on one of `threads` threads. Once a file fails,
// files after it are not started: only the first failure in walk order is
// answered, as a copy one file after another would answer it.
std::vector<std::optional<std::expected<manifest::FileEntry, error::Error>>> copy_all(
    const std::vector<Found>& files, const std::filesystem::path& destination_root,
    const std::filesystem::path& backup_folder, std::size_t threads) {
  std::vector<std::optional<std::expected<manifest::FileEntry, error::Error>>> results(files.size());
  std::atomic<std::size_t> next = 0;
  std::atomic<std::size_t> first_failure = files.size();
  std::vector<std::exception_ptr> thrown(threads);
  const auto work = [&](std::size_t worker) {
    try {
      const Buffer buffer = copy_buffer();
      for (std::size_t i = next++; i < files.size() && i < first_failure; i = next++) {
        auto& result = results[i];
        result = copy_file_with(buffer.get(), files[i].full, destination_root / files[i].relative, backup_folder);
        if (!*result && !is_swapped(result->error())) {
          std::size_t seen = first_failure;
          while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
          }
        }
      }
    } catch (...) {
      thrown[worker] = std::current_exception();
      first_failure = 0;
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t worker = 1; worker < threads; ++worker) helpers.emplace_back(work, worker);
  work(0);
  for (auto& helper : helpers) helper.join();
  for (const auto& failure : thrown)
    if (failure) std::rethrow_exception(failure);
  return results;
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
  std::vector<Found> found;
  std::uint64_t bytes = 0;
  // A walk that fails partway still copies what it found before: a copy
  // that fails among those files is the answer, as when each file was
  // copied as the walk came to it.
  const auto walked = walk(source_root, {}, filter,
                           [&](const std::filesystem::path& full, const std::filesystem::path& relative,
                               const struct stat& metadata) -> std::expected<void, error::Error> {
                             found.push_back({full, relative});
                             bytes += static_cast<std::uint64_t>(metadata.st_size);
                             return {};
                           });
  auto results = copy_all(found, destination_root, backup_folder, copy_threads(found.size(), bytes));
  std::vector<manifest::FileEntry> entries;
  entries.reserve(results.size());
  for (auto& result : results) {
    if (!result) break;  // not started: an earlier file failed
    // Skipped as the walk skips it, had it been there then.
    if (!*result && is_swapped(result->error())) continue;
    if (!*result) return std::unexpected(result->error());
    entries.push_back(std::move(**result));
  }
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
  const Buffer buffer = copy_buffer();
  return copy_file_with(buffer.get(), source, destination, backup_folder);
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
