// What the web application sees of a self-update: the state of the update
// machine and the snapshot around it, as sent with "brevol://update-state"
// and answered by update_status. Every state compares field by field, so a
// caller can tell whether a change is worth an event.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "instant.h"
#include "support/json_write.h"

namespace brevol::safe_update {

enum class FailureReason {
  check_failed,
  download_failed,
  signature_invalid,
  backup_failed,
  install_failed,
  first_start_failed,
  migration_failed,
  start_failed,
  revert_failed,
};

// Why the till refuses an install or a revert; lists keep this order.
enum class BlockedReason {
  sale_open,
  payment_open,
  printing,
  outbox_unsent,
  below_minimum,
  no_previous,
  parked_sales,
  revert_underway,   // another call's revert is being checked, or has started the recovery program
  install_underway,  // another call's install is being checked, backing up, installing or restarting
};

std::string_view word(FailureReason reason);
std::string_view word(BlockedReason reason);
// The reason a recorded outcome shows: failure codes keep or fold their word,
// the update's own words stay, anything else reads as an install failure.
FailureReason failure_reason_of(std::string_view outcome_reason);

namespace update_state {
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Checking {
  bool operator==(const Checking&) const = default;
};
struct Downloading {
  std::string version;
  std::uint32_t pct = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  bool operator==(const Downloading&) const = default;
};
struct BackingUp {
  std::string version;
  std::uint32_t pct = 0;
  bool operator==(const BackingUp&) const = default;
};
struct Ready {
  std::string version;
  std::optional<std::string> notes;
  bool needs_confirm = true;
  std::optional<std::vector<BlockedReason>> blocked;
  bool operator==(const Ready&) const = default;
};
struct Installing {
  std::string version;
  bool operator==(const Installing&) const = default;
};
struct Restarting {
  std::string version;
  bool operator==(const Restarting&) const = default;
};
struct Done {
  std::string version;
  bool operator==(const Done&) const = default;
};
struct Failed {
  FailureReason reason = FailureReason::install_failed;
  std::optional<std::string> detail;
  bool restored = false;
  bool operator==(const Failed&) const = default;
};
}  // namespace update_state

using UpdateState = std::variant<update_state::Idle, update_state::Checking, update_state::Downloading,
                                 update_state::BackingUp, update_state::Ready, update_state::Installing,
                                 update_state::Restarting, update_state::Done, update_state::Failed>;

// The newest valid install backup: the version a revert would restore.
struct PreviousVersion {
  std::string version;
  // As the backup's manifest holds it: any instant of the years 0000 to 9999.
  brevol_backup::instant::Instant saved_at;
  bool operator==(const PreviousVersion&) const = default;
};

// A version that failed on this till and is not offered again.
struct SkippedVersion {
  std::string version;
  std::string reason;
  bool operator==(const SkippedVersion&) const = default;
};

struct UpdateSnapshot {
  UpdateState state;
  std::string current;
  std::optional<PreviousVersion> previous;
  std::optional<std::string> minimum_version;
  std::optional<SkippedVersion> skipped;
  bool operator==(const UpdateSnapshot&) const = default;
};

inline constexpr std::string_view update_state_event = "brevol://update-state";

json::OrderedJson to_json(const UpdateState& state);
json::OrderedJson to_json(const UpdateSnapshot& snapshot);

}  // namespace brevol::safe_update
