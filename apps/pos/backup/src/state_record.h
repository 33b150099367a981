// The records of the update state file "state.json", which the till and the
// recovery program both rewrite whole, and the exact bytes they read and
// write. Every member is always written (an absent one as null), in a fixed
// order, with instants in UTC ending in "Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "instant.h"
#include "manifest.h"

namespace brevol_backup::state {

// Any RFC 3339 time; a system_clock time converts to it.
using Instant = instant::Instant;

// An install that was started and has not been settled.
struct Pending {
  std::string from;
  std::string target;
  std::uint32_t attempts = 0;
  Instant started_at{};   // also what identifies this pending install
  std::uint64_t seq = 0;  // the file's seq of the write that created it
  bool operator==(const Pending&) const = default;
};

struct CameUp {
  std::string version;
  Instant at{};
  bool operator==(const CameUp&) const = default;
};

// Written by another program; the till keeps it as read.
struct BackupReport {
  std::string result;
  std::string reason;
  std::optional<std::string> old_version;
  std::optional<std::string> new_version;
  Instant at{};
  std::uint64_t duration_ms = 0;
  std::int32_t exit_code = 0;
  std::optional<manifest::InstallerSource> installer;
  std::optional<std::uint64_t> backup_bytes;
  bool operator==(const BackupReport&) const = default;
};

// What the recovery program did, waiting for the version it names to start.
struct Outcome {
  std::string version;
  std::string reason;  // a failure code's word
  std::optional<std::string> detail;
  bool restored = false;
  Instant at{};
  bool operator==(const Outcome&) const = default;
};

// A revert staff asked for, waiting to be acknowledged by its `at`.
struct RevertRecord {
  std::string by;
  std::optional<std::string> verifier;
  std::optional<std::string> from;
  std::string to;
  Instant at{};
  // Set when the database went back to the copy taken at the install: where
  // the database it replaced, with the sales made since, is kept. Written
  // after the older fields, so a reader that knows only those still reads it.
  std::optional<std::string> database_kept_as;
  bool operator==(const RevertRecord&) const = default;
};

struct LastRestored {
  std::string version;
  Instant backup_created_at{};
  bool operator==(const LastRestored&) const = default;
};

// The default record (schema 0, seq 0, nothing else) stands for no file.
struct UpdateState {
  std::uint32_t schema = 0;
  std::uint64_t seq = 0;
  std::optional<Pending> pending;
  std::optional<CameUp> came_up;
  std::optional<BackupReport> last_backup;
  std::optional<Outcome> outcome;
  std::optional<RevertRecord> revert;
  std::optional<LastRestored> last_restored;
  bool operator==(const UpdateState&) const = default;
};

// A whole file's bytes; one leading byte-order mark is skipped. None when the
// bytes are not a valid record (why is never shown or stored).
std::optional<UpdateState> parse_state(std::string_view bytes);

// The pretty bytes of a whole file.
std::string state_text(const UpdateState& state);

}  // namespace brevol_backup::state
