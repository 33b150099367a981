// The restore marker "restore-journal.json", which the recovery program keeps
// while it restores a backup. The till only reads it: a marker still there
// means a restore to resume, unless a later pending install outdates it; and
// its sequence number keeps every state file write above it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "error.h"
#include "failure.h"
#include "instant.h"
#include "layout.h"
#include "posix_file.h"

namespace brevol_backup::restore {

// Any RFC 3339 time; a system_clock time converts to it.
using Instant = instant::Instant;

enum class Phase { Started, AsideDone, DataDone };

struct Marker {
  std::string version;
  std::optional<std::string> by;  // who asked for a revert; none when the till handed over by itself
  Phase phase = Phase::Started;
  std::uint64_t seq = 0;  // from the update state file's counter
  Instant at{};           // when the restore began; a resumed restore keeps it
  // Why the restore runs, so that a restore cut short is finished as what it
  // was. A marker written before these were kept has neither.
  std::optional<brevol_backup::failure::FailureCode> reason;
  std::optional<std::string> detail;
  bool operator==(const Marker&) const = default;
};

struct MarkerRead {
  struct Missing {};
  struct Present {
    Marker marker;
  };
  struct Unparsable {};
  struct Unreadable {
    std::error_code error;
  };
  std::variant<Missing, Present, Unparsable, Unreadable> value;
};

// The marker holds a few hundred bytes. A far larger one, like a link, a pipe
// or a device in its place, counts as unparsable.
inline constexpr std::size_t marker_cap = std::size_t{1} << 20;

// One JSON object, no byte-order mark, only blanks after it.
std::optional<Marker> parse_marker(std::string_view bytes);

// Waits out permission refusals for up to 5 seconds; never fails.
MarkerRead read_marker(const layout::Layout& layout);

// The marker's seq; 0 when there is none or it cannot be read.
std::uint64_t marker_seq(const layout::Layout& layout);

// Whether an unfinished restore must be resumed. A marker that cannot be read
// counts as one; a marker older than the pending install is removed.
std::expected<bool, error::Error> restore_in_progress(const layout::Layout& layout);

std::expected<void, error::Error> finish_restore(const layout::Layout& layout);

// "restore.lock" in the recovery folder: the recovery program holds its
// exclusive flock for the whole of a restore, so that one restore runs at a
// time and a start of the till can tell a restore that runs from one that
// stopped.
std::filesystem::path lock_path(const layout::Layout& layout);

// Takes that lock, trying until the deadline (std::errc::timed_out when a
// restore held it all along); the lock lasts as long as the descriptor.
std::expected<posix::Fd, std::error_code> take_lock(const layout::Layout& layout,
                                                    std::chrono::steady_clock::time_point deadline);

}  // namespace brevol_backup::restore
