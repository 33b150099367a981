/*
 * Turns the update snapshot into the JSON the pages receive. Each enum value gets its wire word
 * from a fixed table searched in order. The state variant goes through a visitor with one overload
 * per alternative, and each overload starts an object with its "kind". The snapshot writer nests
 * that state and writes every optional part as null when absent. failure_reason_of runs the other
 * way, from a recorded outcome's text to a reason.
 */
#include "safe_update/snapshot.h"

#include <array>
#include <utility>

#include "failure.h"

namespace brevol::safe_update {

namespace {

using json::OrderedJson;

// Nine entries, one per FailureReason enumerator, each word spelled as the enumerator.
constexpr std::array<std::pair<FailureReason, std::string_view>, 9> failure_words{{
    {FailureReason::check_failed, "check_failed"},
    {FailureReason::download_failed, "download_failed"},
    {FailureReason::signature_invalid, "signature_invalid"},
    {FailureReason::backup_failed, "backup_failed"},
    {FailureReason::install_failed, "install_failed"},
    {FailureReason::first_start_failed, "first_start_failed"},
    {FailureReason::migration_failed, "migration_failed"},
    {FailureReason::start_failed, "start_failed"},
    {FailureReason::revert_failed, "revert_failed"},
}};

// Same shape for BlockedReason; these are the words a "blocked" list carries to the pages.
constexpr std::array<std::pair<BlockedReason, std::string_view>, 9> blocked_words{{
    {BlockedReason::sale_open, "sale_open"},
    {BlockedReason::payment_open, "payment_open"},
    {BlockedReason::printing, "printing"},
    {BlockedReason::outbox_unsent, "outbox_unsent"},
    {BlockedReason::below_minimum, "below_minimum"},
    {BlockedReason::no_previous, "no_previous"},
    {BlockedReason::parked_sales, "parked_sales"},
    {BlockedReason::revert_underway, "revert_underway"},
    {BlockedReason::install_underway, "install_underway"},
}};

// Linear scan in which the first match wins; a key absent from the table yields an empty view.
template <class Table, class Key>
std::string_view lookup(const Table& table, Key key) {
  for (const auto& [k, text] : table)
    if (k == key) return text;
  return {};
}

// None becomes JSON null rather than an omitted key.
OrderedJson optional_text(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); }

// Cut rather than rounded, also before 1970: a backup never looks newer
// than it is.
brevol_backup::instant::Instant whole_seconds(brevol_backup::instant::Instant at) {
  constexpr brevol_backup::instant::WideCount nanos_per_second = 1'000'000'000;
  // The remainder is negative for instants before the epoch, so it is moved into 0..999999999 to
  // make the subtraction round down: -1.5 s gives -500000000, then 500000000, and the result is -2
  // s, not -1 s.
  auto into_second = at.time_since_epoch().count() % nanos_per_second;
  if (into_second < 0) into_second += nanos_per_second;
  return at - brevol_backup::instant::Instant::duration{into_second};
}

OrderedJson kind(std::string_view name) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = name;
  return out;
}

// std::visit needs an overload for each of the nine alternatives; field names become camelCase
// keys.
struct StateWriter {
  OrderedJson operator()(const update_state::Idle&) const { return kind("idle"); }
  OrderedJson operator()(const update_state::Checking&) const { return kind("checking"); }
  OrderedJson operator()(const update_state::Downloading& s) const {
    OrderedJson out = kind("downloading");
    out["version"] = s.version;
    out["pct"] = s.pct;
    out["bytes"] = s.bytes;
    // An unknown total is written as null, not as zero.
    out["totalBytes"] = s.total_bytes ? OrderedJson(*s.total_bytes) : OrderedJson();
    return out;
  }
  OrderedJson operator()(const update_state::BackingUp& s) const {
    OrderedJson out = kind("backing_up");
    out["version"] = s.version;
    out["pct"] = s.pct;
    return out;
  }
  OrderedJson operator()(const update_state::Ready& s) const {
    OrderedJson out = kind("ready");
    out["version"] = s.version;
    out["notes"] = optional_text(s.notes);
    out["needsConfirm"] = s.needs_confirm;
    // Unset blocked reasons give null, while a set but empty list gives [], so the two stay apart
    // for the page.
    if (s.blocked) {
      OrderedJson list = OrderedJson::array();
      for (BlockedReason reason : *s.blocked) list.push_back(word(reason));
      out["blocked"] = std::move(list);
    } else {
      out["blocked"] = nullptr;
    }
    return out;
  }
  OrderedJson operator()(const update_state::Installing& s) const { return versioned("installing", s.version); }
  OrderedJson operator()(const update_state::Restarting& s) const { return versioned("restarting", s.version); }
  OrderedJson operator()(const update_state::Done& s) const { return versioned("done", s.version); }
  OrderedJson operator()(const update_state::Failed& s) const {
    OrderedJson out = kind("failed");
    out["reason"] = word(s.reason);
    out["detail"] = optional_text(s.detail);
    out["restored"] = s.restored;
    return out;
  }

  static OrderedJson versioned(std::string_view name, const std::string& version) {
    OrderedJson out = kind(name);
    out["version"] = version;
    return out;
  }
};

}  // namespace

std::string_view word(FailureReason reason) { return lookup(failure_words, reason); }
std::string_view word(BlockedReason reason) { return lookup(blocked_words, reason); }

// Example: FailureCode::Revert and FailureCode::InstallFailed both come out as install_failed, so
// a revert reads as the install's failure.
FailureReason failure_reason_of(std::string_view outcome_reason) {
  using brevol_backup::failure::FailureCode;
  if (auto code = brevol_backup::failure::parse(outcome_reason)) {
    switch (*code) {
      case FailureCode::FirstStartFailed: return FailureReason::first_start_failed;
      case FailureCode::StartFailed: return FailureReason::start_failed;
      case FailureCode::MigrationFailed: return FailureReason::migration_failed;
      case FailureCode::InstallFailed:
      case FailureCode::Revert: return FailureReason::install_failed;
    }
  }
  // Only these five words are matched here; the other four reasons come from the failure codes
  // above or from the fallback.
  for (FailureReason own : {FailureReason::check_failed, FailureReason::download_failed,
                            FailureReason::signature_invalid, FailureReason::backup_failed,
                            FailureReason::revert_failed})
    if (word(own) == outcome_reason) return own;
  return FailureReason::install_failed;
}

json::OrderedJson to_json(const UpdateState& state) { return std::visit(StateWriter{}, state); }

// Every key is written on every call, null where a part is absent, so the object's shape never
// depends on the state.
json::OrderedJson to_json(const UpdateSnapshot& snapshot) {
  OrderedJson out = OrderedJson::object();
  out["state"] = to_json(snapshot.state);
  out["current"] = snapshot.current;
  if (snapshot.previous) {
    OrderedJson previous = OrderedJson::object();
    previous["version"] = snapshot.previous->version;
    // saved_at is cut to whole seconds before it is formatted as text.
    previous["savedAt"] = brevol_backup::instant::text(whole_seconds(snapshot.previous->saved_at));
    out["previous"] = std::move(previous);
  } else {
    out["previous"] = nullptr;
  }
  out["minimumVersion"] = optional_text(snapshot.minimum_version);
  if (snapshot.skipped) {
    OrderedJson skipped = OrderedJson::object();
    skipped["version"] = snapshot.skipped->version;
    skipped["reason"] = snapshot.skipped->reason;
    out["skipped"] = std::move(skipped);
  } else {
    out["skipped"] = nullptr;
  }
  return out;
}

}  // namespace brevol::safe_update
