// Every access to the update state file goes through here. `update` is a
// locked read-modify-write that always leaves either the old or the new whole
// file; the named operations are `update` with one small change each; `read`
// is the one lock-free snapshot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include "error.h"
#include "layout.h"
#include "state_lock.h"
#include "state_record.h"

namespace brevol_backup::state {

struct Loaded {
  struct Parsed {
    UpdateState state;
  };
  struct Missing {};
  struct Unparsable {};
  struct Unreadable {
    std::error_code error;
  };
  std::variant<Parsed, Missing, Unparsable, Unreadable> value;
};

struct PendingVerdict {
  // No pending install, one of the running version, or one that changed
  // under the lock.
  struct Nothing {};
  // Begun at most 600 s ago and the machine has not started since.
  struct TooEarly {};
  struct NoBackupToCompare {};
  // The installed program differs from the newest backup; the file is left
  // as it was, for the recovery program.
  struct StoppedHalfWay {
    Pending pending;
  };
  // The installed program is still the backed-up one; the pending install
  // has been removed.
  struct Cancelled {
    Pending pending;
  };
  std::variant<Nothing, TooEarly, NoBackupToCompare, StoppedHalfWay, Cancelled> value;
};

std::filesystem::path state_path(const layout::Layout& layout);

// The file holds a few KB. A far larger one, like a link, a pipe or a device
// in its place, counts as unparsable: reading it whole under the lock would
// stall every start-up.
inline constexpr std::size_t state_file_cap = std::size_t{1} << 20;

// Removes "state.json.*.tmp" left by a writer that failed or died; never fails.
void sweep_temporaries(const std::filesystem::path& recovery_dir);

Loaded load(const std::filesystem::path& path);

// The record, or the default one on any problem; changes nothing.
UpdateState read(const layout::Layout& layout);

// Sets an unparsable state file aside as "state.json.damaged-<UTC time>".
// When that name is taken (a second one in the same millisecond) it gains
// "-2", "-3", ...; the caller holds the state lock, so nobody races for it.
std::expected<std::filesystem::path, std::error_code> set_damaged_aside(const std::filesystem::path& state_file,
                                                                        Instant now,
                                                                        std::chrono::steady_clock::time_point deadline);

using Change = std::function<void(UpdateState&)>;

// The record as written. The change sees the record with its seq already
// raised above the stored one and the restore marker's.
std::expected<UpdateState, error::Error> update(const layout::Layout& layout, const Change& change);

// Only when the file is unparsable: sets it aside and writes the record
// `rebuild` makes from the default one (seq already raised), so that what the
// rest of the disk still tells is not lost with it. Answers where the file
// went; none, with nothing written, when it was not damaged.
std::expected<std::optional<std::filesystem::path>, error::Error> rebuild_damaged(const layout::Layout& layout,
                                                                                  const Change& rebuild);

// The change that ends any pending install, whatever it was.
void remove_pending(UpdateState& state);

std::expected<std::optional<std::uint32_t>, error::Error> count_start(const layout::Layout& layout,
                                                                      std::string_view version);
std::expected<void, error::Error> begin_install(const layout::Layout& layout, std::string_view from,
                                                std::string_view target);
std::expected<void, error::Error> mark_came_up(const layout::Layout& layout, std::string_view version);
std::expected<std::optional<Outcome>, error::Error> take_outcome(const layout::Layout& layout,
                                                                 std::string_view version);
std::expected<PendingVerdict, error::Error> abandon_pending(const layout::Layout& layout, std::string_view version,
                                                            Instant now, std::optional<Instant> boot_time);
std::expected<bool, error::Error> ack_revert(const layout::Layout& layout, Instant at);

}  // namespace brevol_backup::state
