/*
 * Converts a verifier Record to and from its stored JSON text, and renders the public Status and
 * verify outcomes as JSON for the commands. Parsing goes through the strict JSON reader and a
 * field table that marks all nine keys as required. Writing sets the keys one by one, in struct
 * order, on an ordered JSON object. status_of strips the salt and hash before a record is shown,
 * so they never reach a command's answer.
 */
#include "offline_unlock/record.h"

#include <nlohmann/json.hpp>

#include "support/json_read.h"
#include "support/strict_json.h"

namespace brevol::pin {

namespace {

const json::RecordSpec<Record>& record_spec() {
  // Built once on first use and shared by every parse; each entry ties a JSON key to the Record
  // member it fills.
  static const json::RecordSpec<Record> spec{
      .name = "Record",
      .fields = {json::required("v", &Record::v), json::required("userId", &Record::user_id),
                 json::required("salt", &Record::salt), json::required("hash", &Record::hash),
                 json::required("iterations", &Record::iterations), json::required("pinLength", &Record::pin_length),
                 json::required("createdAtMs", &Record::created_at_ms), json::required("failures", &Record::failures),
                 json::required("lockedUntilMs", &Record::locked_until_ms)},
      .array_form = false,
  };
  return spec;
}

std::string_view reason_text(Unavailable reason) {
  switch (reason) {
    case Unavailable::no_verifier: return "noVerifier";
    case Unavailable::other_user: return "otherUser";
    case Unavailable::expired: return "expired";
  }
  // Reached only for a value outside the three enumerators.
  return {};
}

}  // namespace

std::optional<Record> parse_record(std::string_view text) {
  const auto value = json::parse_strict(text, json::DuplicateKeys::last_wins);
  // Text that is not a JSON object, such as an array or a bare number, counts as unreadable;
  // read() in the verifier then removes the item.
  if (!value || !value->is_object()) return std::nullopt;
  auto record = json::read_record(*value, record_spec());
  if (!record) return std::nullopt;
  return std::move(*record);
}

Result<std::string> record_text(const Record& record) {
  json::OrderedJson out;
  out["v"] = record.v;
  out["userId"] = record.user_id;
  out["salt"] = record.salt;
  out["hash"] = record.hash;
  out["iterations"] = record.iterations;
  out["pinLength"] = record.pin_length;
  out["createdAtMs"] = record.created_at_ms;
  out["failures"] = record.failures;
  out["lockedUntilMs"] = record.locked_until_ms;
  // A user id that is not UTF-8 must fail the write, not be stored altered:
  // the stored record would no longer match the user it was made for.
  try {
    // dump() with no indent writes a single line and throws on invalid UTF-8 in a string, which
    // the catch turns into an Error.
    return out.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(Error(error.what()));
  }
}

// Copies every field except v, salt, hash and iterations.
Status status_of(const Record& record) {
  return {.user_id = record.user_id,
          .pin_length = record.pin_length,
          .created_at_ms = record.created_at_ms,
          .failures = record.failures,
          .locked_until_ms = record.locked_until_ms};
}

json::OrderedJson to_json(const Status& status) {
  json::OrderedJson out;
  out["userId"] = status.user_id;
  out["pinLength"] = status.pin_length;
  out["createdAtMs"] = status.created_at_ms;
  out["failures"] = status.failures;
  out["lockedUntilMs"] = status.locked_until_ms;
  return out;
}

json::OrderedJson to_json(const VerifyOutcome& outcome) {
  json::OrderedJson out;
  // Each alternative adds its own keys after "outcome": a Wrong gives, for example,
  // {"outcome":"wrong","attemptsBeforeWait":2,"lockedUntilMs":0}.
  std::visit(
      [&out](const auto& o) {
        using Case = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<Case, Unlocked>) {
          out["outcome"] = "unlocked";
        } else if constexpr (std::is_same_v<Case, Wrong>) {
          out["outcome"] = "wrong";
          out["attemptsBeforeWait"] = o.attempts_before_wait;
          out["lockedUntilMs"] = o.locked_until_ms;
        } else if constexpr (std::is_same_v<Case, LockedOut>) {
          out["outcome"] = "lockedOut";
          out["lockedUntilMs"] = o.locked_until_ms;
        } else if constexpr (std::is_same_v<Case, Wiped>) {
          out["outcome"] = "wiped";
        } else {
          // A sixth alternative added to VerifyOutcome fails to compile here instead of being sent
          // as "unavailable".
          static_assert(std::is_same_v<Case, NotJudged>);
          out["outcome"] = "unavailable";
          out["reason"] = reason_text(o.reason);
        }
      },
      outcome);
  return out;
}

}  // namespace brevol::pin
