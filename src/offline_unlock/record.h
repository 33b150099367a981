// The stored verifier and what the library shows of it.
//
// A Record is kept as compact JSON with its keys in the order of the struct.
// Reading takes the keys in any order, needs all nine with the right JSON
// types and ranges, ignores unknown keys and allows nothing but white space
// around the object (no byte-order mark, no NUL); anything else is unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "offline_unlock/error.h"
#include "support/json_write.h"

namespace brevol::pin {

struct Record {
  std::uint8_t v = 1;  // format version; written, never examined
  std::string user_id;
  std::string salt;  // Base64
  std::string hash;  // Base64
  std::uint32_t iterations = 0;
  std::uint8_t pin_length = 0;
  std::int64_t created_at_ms = 0;
  std::uint32_t failures = 0;
  std::int64_t locked_until_ms = 0;  // 0: no wait
  bool operator==(const Record&) const = default;
};

// None when the text is not a readable record.
std::optional<Record> parse_record(std::string_view text);
Result<std::string> record_text(const Record& record);

// A verifier as it may be shown: no salt, no hash.
struct Status {
  std::string user_id;
  std::uint8_t pin_length = 0;
  std::int64_t created_at_ms = 0;
  std::uint32_t failures = 0;
  std::int64_t locked_until_ms = 0;
  bool operator==(const Status&) const = default;
};

Status status_of(const Record& record);
json::OrderedJson to_json(const Status& status);

// Why no verifier could judge a PIN.
enum class Unavailable { no_verifier, other_user, expired };

struct Unlocked {
  bool operator==(const Unlocked&) const = default;
};
struct Wrong {
  std::uint32_t attempts_before_wait = 0;
  std::int64_t locked_until_ms = 0;
  bool operator==(const Wrong&) const = default;
};
struct LockedOut {
  std::int64_t locked_until_ms = 0;
  bool operator==(const LockedOut&) const = default;
};
struct Wiped {
  bool operator==(const Wiped&) const = default;
};
struct NotJudged {
  Unavailable reason = Unavailable::no_verifier;
  bool operator==(const NotJudged&) const = default;
};

using VerifyOutcome = std::variant<Unlocked, Wrong, LockedOut, Wiped, NotJudged>;

// Tagged by "outcome": "unlocked", "wrong", "lockedOut", "wiped", "unavailable".
json::OrderedJson to_json(const VerifyOutcome& outcome);

}  // namespace brevol::pin
