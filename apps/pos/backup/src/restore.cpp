/*
 * Reads and clears the recovery program's restore marker and takes its lock. read_marker sorts the
 * file into missing, present, unparsable or unreadable, retrying permission refusals for five
 * seconds. marker_seq and restore_in_progress build on it. restore_in_progress calls
 * finish_restore to delete a marker that a later pending install has outdated. take_lock creates
 * the recovery folder and the lock file before waiting for the flock.
 */
#include "restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_ops.h"
#include "json_file.h"
#include "posix_file.h"
#include "state.h"

namespace brevol_backup::restore {

namespace {

// The exact words the phase field may hold; any other text, including a change of case, makes the
// marker unreadable.
constexpr json_file::Words<Phase, 3> phase_words{{
    {"started", Phase::Started},
    {"asideDone", Phase::AsideDone},
    {"dataDone", Phase::DataDone},
}};

// A value that is not a string, or a code that failure::parse does not know, makes the whole
// marker fail to read.
brevol::json::Field<Marker> reason_field() {
  return {"reason", brevol::json::Presence::optional,
          [](Marker& marker, const brevol::json::Json& value) -> std::expected<void, std::string> {
            if (!value.is_string()) return std::unexpected(brevol::json::invalid_type(value, "a failure code"));
            marker.reason = failure::parse(value.get_ref<const std::string&>());
            if (!marker.reason) return std::unexpected(brevol::json::invalid_value(value, "a failure code"));
            return {};
          }};
}

std::filesystem::path marker_path(const layout::Layout& layout) {
  return layout.recovery_dir() / "restore-journal.json";
}

// The recovery program may hold the file for a moment.
std::chrono::steady_clock::time_point refusal_deadline() {
  // Each call starts a fresh five-second window from now.
  return std::chrono::steady_clock::now() + std::chrono::seconds(5);
}

}  // namespace

}  // namespace brevol_backup::restore

namespace brevol::json {

using brevol_backup::restore::Marker;

template <>
struct Reader<Marker> {
  // by, reason and detail may be absent, so a marker that lacks reason and detail still reads.
  static Read<Marker> read(const Json& value) {
    static const RecordSpec<Marker> spec{
        "Marker",
        {required("version", &Marker::version), optional("by", &Marker::by),
         brevol_backup::json_file::word_field("phase", Presence::required, &Marker::phase,
                                              brevol_backup::restore::phase_words),
         required("seq", &Marker::seq), brevol_backup::json_file::instant_field("at", &Marker::at),
         brevol_backup::restore::reason_field(), optional("detail", &Marker::detail)},
        false};
    return read_record(value, spec);
  }
};

}  // namespace brevol::json

namespace brevol_backup::restore {

// Any parse or field error becomes none, and its message is dropped.
std::optional<Marker> parse_marker(std::string_view bytes) {
  auto value = json_file::parse_strict(bytes);
  if (!value) return std::nullopt;
  auto marker = brevol::json::read<Marker>(*value);
  if (!marker) return std::nullopt;
  return *marker;
}

MarkerRead read_marker(const layout::Layout& layout) {
  const auto path = marker_path(layout);
  // Permission refusals, met while the recovery program holds the file, are retried until the
  // deadline.
  auto bytes = copy::retry_denied(refusal_deadline(), [&] { return posix::read_small(path, marker_cap); });
  if (!bytes) {
    // No file means no restore is under way. A refused file, meaning one that is not regular or is
    // over marker_cap, counts as unparsable. Any other error counts as unreadable.
    if (bytes.error() == std::errc::no_such_file_or_directory) return {MarkerRead::Missing{}};
    if (posix::is_refusal(bytes.error())) return {MarkerRead::Unparsable{}};
    return {MarkerRead::Unreadable{bytes.error()}};
  }
  auto marker = parse_marker(*bytes);
  if (!marker) return {MarkerRead::Unparsable{}};
  return {MarkerRead::Present{std::move(*marker)}};
}

std::uint64_t marker_seq(const layout::Layout& layout) {
  const auto read = read_marker(layout);
  // A marker that is unparsable or unreadable gives 0, the same as a missing one.
  if (const auto* present = std::get_if<MarkerRead::Present>(&read.value)) return present->marker.seq;
  return 0;
}

std::expected<bool, error::Error> restore_in_progress(const layout::Layout& layout) {
  const auto read = read_marker(layout);
  if (std::holds_alternative<MarkerRead::Missing>(read.value)) return false;
  const auto* present = std::get_if<MarkerRead::Present>(&read.value);
  // An unparsable or unreadable marker is treated as a restore to resume, never as none.
  if (present == nullptr) return true;
  const auto current = state::read(layout);
  // With a marker seq of 7 and a pending seq of 8, the marker is removed and false is returned.
  // With equal seqs, or no pending install, true is returned.
  if (current.pending && current.pending->seq > present->marker.seq) {
    // The pending install began after this restore: the marker is stale.
    if (auto removed = finish_restore(layout); !removed) return std::unexpected(removed.error());
    return false;
  }
  return true;
}

std::expected<void, error::Error> finish_restore(const layout::Layout& layout) {
  const auto path = marker_path(layout);
  auto removed = copy::retry_denied(refusal_deadline(), [&]() -> std::expected<void, std::error_code> {
    if (::unlink(path.c_str()) == 0) return {};
    return std::unexpected(posix::last_error());
  });
  // A marker that is already gone counts as removed, so a repeated call succeeds.
  if (!removed && removed.error() != std::errc::no_such_file_or_directory)
    return std::unexpected(error::io_err("removing the restore marker")(removed.error()));
  return {};
}

std::filesystem::path lock_path(const layout::Layout& layout) { return layout.recovery_dir() / "restore.lock"; }

std::expected<posix::Fd, std::error_code> take_lock(const layout::Layout& layout,
                                                    std::chrono::steady_clock::time_point deadline) {
  // The lock file's folder must exist before O_CREAT can make the file in it.
  if (auto made = posix::make_dirs(layout.recovery_dir()); !made) return std::unexpected(made.error());
  // On first use the file is created with mode 0600. open_regular refuses it when something other
  // than a regular file sits at the path.
  auto file = posix::open_regular(lock_path(layout), O_RDWR | O_CREAT, 0600);
  if (!file) return std::unexpected(file.error());
  // On a timeout or other failure, the descriptor in file closes when it goes out of scope.
  if (auto locked = posix::lock_exclusive(*file, deadline); !locked) return std::unexpected(locked.error());
  return std::move(*file);
}

}  // namespace brevol_backup::restore
