/*
 * Writes and reads a backup's manifest.json. to_text builds an ordered JSON object key by key and
 * pretty-prints it. from_text parses strictly and passes the value to the Reader specialisations
 * below, one for each nested record, each mapping JSON keys to members through a spec built once.
 * Manifest::read and write wrap these in file I/O, and read sorts failures into a bad manifest or
 * an I/O error.
 */
#include "manifest.h"

#include "file_ops.h"
#include "json_file.h"
#include "posix_file.h"

namespace brevol_backup::manifest {

using json_file::Json;
using json_file::OrderedJson;

namespace {

// An absent optional is written as null, not left out, so every key appears in each written file.
OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace

// word_of gives an empty view for a value missing from its list. Each list here names all three
// enumerators, so every value has its word.
std::string_view word(Reason reason) { return json_file::word_of(reason, reason_words); }
std::string_view word(DbMode mode) { return json_file::word_of(mode, mode_words); }
std::string_view word(InstallerSource source) { return json_file::word_of(source, source_words); }

}  // namespace brevol_backup::manifest

namespace brevol::json {

using namespace brevol_backup::manifest;
using brevol_backup::json_file::word_field;

// The spec is a function-local static, built on the first read and shared by later ones. All three
// keys are required.
template <>
struct Reader<FileEntry> {
  static Read<FileEntry> read(const Json& value) {
    static const RecordSpec<FileEntry> spec{"FileEntry",
                                            {required("path", &FileEntry::path), required("size", &FileEntry::size),
                                             required("sha256", &FileEntry::sha256)},
                                            false};
    return read_record(value, spec);
  }
};

// mode must match a word of mode_words exactly, with the same case.
template <>
struct Reader<DbInfo> {
  static Read<DbInfo> read(const Json& value) {
    static const RecordSpec<DbInfo> spec{
        "DbInfo",
        {word_field("mode", Presence::required, &DbInfo::mode, mode_words), required("files", &DbInfo::files)},
        false};
    return read_record(value, spec);
  }
};

// path and sha256 may be absent, and url is required even when source is missing.
template <>
struct Reader<InstallerInfo> {
  static Read<InstallerInfo> read(const Json& value) {
    static const RecordSpec<InstallerInfo> spec{
        "InstallerInfo",
        {word_field("source", Presence::required, &InstallerInfo::source, source_words),
         optional("path", &InstallerInfo::path), optional("sha256", &InstallerInfo::sha256),
         required("url", &InstallerInfo::url)},
        false};
    return read_record(value, spec);
  }
};

// createdAt accepts any RFC 3339 offset and holds it as UTC. A read followed by a write can
// therefore change its text, for example "+02:00" becoming "Z", but not the moment. installDir
// alone is optional.
template <>
struct Reader<Manifest> {
  static Read<Manifest> read(const Json& value) {
    static const RecordSpec<Manifest> spec{
        "Manifest",
        {required("schema", &Manifest::schema), required("version", &Manifest::version),
         brevol_backup::json_file::instant_field("createdAt", &Manifest::created_at),
         word_field("reason", Presence::required, &Manifest::reason, reason_words),
         required("platform", &Manifest::platform), optional("installDir", &Manifest::install_dir),
         required("db", &Manifest::db), required("installer", &Manifest::installer),
         required("durationMs", &Manifest::duration_ms), required("files", &Manifest::files)},
        false};
    return read_record(value, spec);
  }
};

}  // namespace brevol::json

namespace brevol_backup::manifest {

// ordered_json keeps insertion order, so the keys appear in the file in the order given here. Each
// file entry is written as path, size and sha256.
std::string to_text(const Manifest& manifest) {
  OrderedJson files = OrderedJson::array();
  for (const auto& file : manifest.files)
    files.push_back(OrderedJson{{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
  const OrderedJson value{
      {"schema", manifest.schema},
      {"version", manifest.version},
      {"createdAt", json_file::instant_text(manifest.created_at)},
      {"reason", word(manifest.reason)},
      {"platform", manifest.platform},
      {"installDir", text_or_null(manifest.install_dir)},
      {"db", OrderedJson{{"mode", word(manifest.db.mode)}, {"files", manifest.db.files}}},
      {"installer", OrderedJson{{"source", word(manifest.installer.source)},
                                {"path", text_or_null(manifest.installer.path)},
                                {"sha256", text_or_null(manifest.installer.sha256)},
                                {"url", manifest.installer.url}}},
      {"durationMs", manifest.duration_ms},
      {"files", std::move(files)},
  };
  return json_file::pretty(value);
}

// A strict-parse error, such as a duplicate key or text after the value, and a field error both
// come back as a plain message.
std::expected<Manifest, std::string> from_text(std::string_view bytes) {
  auto value = json_file::parse_strict(bytes);
  if (!value) return std::unexpected(value.error());
  return brevol::json::read<Manifest>(*value);
}

// A file refused as not regular or over manifest_cap, and one that does not parse, both become
// BadManifest with the path. Any other read error becomes an I/O error whose context names the
// path.
std::expected<Manifest, error::Error> Manifest::read(const std::filesystem::path& folder) {
  const auto path = folder / "manifest.json";
  auto bytes = posix::read_small(path, manifest_cap);
  if (!bytes) {
    if (posix::is_refusal(bytes.error()))
      return std::unexpected(error::Error::BadManifest{path, bytes.error().message()});
    return std::unexpected(error::io_err("reading " + path.string())(bytes.error()));
  }
  auto manifest = from_text(*bytes);
  if (!manifest) return std::unexpected(error::Error::BadManifest{path, manifest.error()});
  return std::move(*manifest);
}

std::expected<void, error::Error> Manifest::write(const std::filesystem::path& folder) const {
  // Goes through the synced writer, so the file's bytes are flushed before success is returned.
  return copy::write_synced(folder / "manifest.json", to_text(*this));
}

}  // namespace brevol_backup::manifest
