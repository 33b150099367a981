// Offline PIN verification: a salted PBKDF2-HMAC-SHA256 verifier of a staff
// member's PIN (never the PIN) kept in a SecretStore, and judgement of a PIN
// against it under an expiry and lockout policy.
//
// Every operation that reads or writes a store holds one process-wide lock
// for its whole read-modify-write, so concurrent judgements of one verifier
// each see the failures the other counted. Every operation blocks (the store,
// the derivation): call them on a thread that may block, never on the main
// thread or a runtime worker. Times are milliseconds since the Unix epoch,
// given by the caller.
//
//   pin::store_verifiers({&pin_store, &recovery_store}, "u1", "1234", now, 600'000);
//   auto outcome = pin::verify(pin_store, "u1", "1234", now);   // Unlocked{}
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "offline_unlock/error.h"
#include "offline_unlock/record.h"
#include "offline_unlock/secret_store.h"

namespace brevol::pin {

struct Policy {
  std::int64_t max_age_ms = 0;
  std::uint32_t attempts_before_wait = 0;
  std::uint32_t wipe_after = 0;
};

inline constexpr Policy default_policy{.max_age_ms = 86'400'000, .attempts_before_wait = 5, .wipe_after = 10};

// A record dated further ahead than this counts as expired.
inline constexpr std::int64_t max_future_skew_ms = 900'000;
inline constexpr std::int64_t first_wait_ms = 30'000;
inline constexpr std::uint32_t max_wait_doublings = 20;
inline constexpr std::int64_t max_wait_ms = 900'000;
// A stored count above this is refused rather than derived: at this till's
// speed a count near the 32-bit limit would hold the lock for hours.
inline constexpr std::uint32_t max_iterations = 10'000'000;

inline constexpr std::string_view not_a_pin = "not a PIN this till can keep";

// 4 to 8 ASCII digits.
bool is_pin_shape(std::string_view pin);

// The record in the store; an unreadable one is deleted and reads as none.
Result<std::optional<Record>> read(SecretStore& store);
Result<void> write(SecretStore& store, const Record& record);

// Writes one new verifier, the same text, to each store in order; the first
// failing store ends it, the stores before it keep the new record. The
// derivation runs before the lock is taken.
Result<void> store_verifiers(const std::vector<SecretStore*>& stores, std::string_view user_id, std::string_view pin,
                             std::int64_t now_ms, std::uint32_t iterations);

Result<VerifyOutcome> verify(SecretStore& store, std::string_view user_id, std::string_view pin, std::int64_t now_ms);
Result<VerifyOutcome> verify_with(const Policy& policy, SecretStore& store, std::string_view user_id,
                                  std::string_view pin, std::int64_t now_ms);

// Reads only: neither expiry nor lockout is looked at.
Result<std::optional<Status>> status(SecretStore& store);

// Without a user to keep the store is emptied unread; with one, a verifier of
// that user stays and any other is deleted.
Result<void> clear(SecretStore& store, std::optional<std::string_view> keep_user_id);

// Deletes the verifier only when it is that user's.
Result<void> clear_for_user(SecretStore& store, std::string_view user_id);

}  // namespace brevol::pin
