#include "safe_update/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace brevol::safe_update {

namespace {

struct FreeReader {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct FreeWriter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, FreeReader>;
using Writer = std::unique_ptr<archive, FreeWriter>;

std::unexpected<ExtractError> failure(std::string text) { return std::unexpected(ExtractError{std::move(text)}); }

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// The entry's path relative to the folder, without a leading "./"; empty for
// the archive's own root. None when the path is absolute or climbs out.
std::optional<std::filesystem::path> safe_relative(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::filesystem::path out;
  for (const auto& part : std::filesystem::path(name)) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

std::expected<void, ExtractError> copy_data(archive* reader, archive* writer, const std::string& name) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return failure(fmt::format("the update archive cannot be read at {}: {}", name, error_of(reader)));
    if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK)
      return failure(fmt::format("extracting {}: {}", name, error_of(writer)));
  }
}

}  // namespace

std::expected<void, ExtractError> extract_archive(std::span<const std::byte> bytes,
                                                  const std::filesystem::path& folder) {
  // The writer refuses to extract through any link on the way, including
  // one above the folder (a home folder that is a link): start from the
  // folder's real path.
  std::error_code error;
  const auto into = std::filesystem::canonical(folder, error);
  if (error) return failure(fmt::format("opening {}: {}", folder.string(), error.message()));
  Reader reader(archive_read_new());
  Writer writer(archive_write_disk_new());
  if (!reader || !writer) return failure("the update archive cannot be read: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return failure("the update archive cannot be read: " + error_of(reader.get()));
  // Each entry is given an absolute path under the folder, so the check for
  // absolute names is made on the archive's own names below; the writer
  // still refuses ".." and any path through a link.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning here is the reader failing to convert a name to the
    // process's locale (a UTF-8 name in a till started without a UTF-8
    // locale); the entry still carries the name's bytes as the archive holds
    // them, which are what the file system takes. Installing must not depend
    // on the locale, so only a real error stops it.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return failure("the update archive cannot be read: " + error_of(reader.get()));
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return failure("the update archive cannot be read: " + error_of(reader.get()));
    const std::string name = raw;
    const auto type = archive_entry_filetype(entry);
    // A hard link's entry may carry the type of a regular file.
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr)
      return failure(fmt::format("the update archive holds {}, which is not a regular file or folder", name));
    const auto relative = safe_relative(name);
    if (!relative) return failure(fmt::format("the update archive holds an unsafe path: {}", name));
    if (relative->empty()) continue;  // the archive's root folder is the folder itself
    archive_entry_set_pathname(entry, (into / *relative).c_str());
    // A folder always keeps owner rights: a read-only folder in one release
    // could not be emptied once the next one replaced it, and its leftover
    // would stand in the way of every later install and restore.
    const mode_t owner_rights = type == AE_IFDIR ? S_IRWXU : 0;
    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0777) | owner_rights);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return failure(fmt::format("extracting {}: {}", name, error_of(writer.get())));
    if (type == AE_IFREG && archive_entry_size(entry) > 0)
      if (auto copied = copy_data(reader.get(), writer.get(), name); !copied) return copied;
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return failure(fmt::format("extracting {}: {}", name, error_of(writer.get())));
  }
  // Folders get their final permissions and times here.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return failure("extracting the update archive: " + error_of(writer.get()));
  return {};
}

}  // namespace brevol::safe_update
