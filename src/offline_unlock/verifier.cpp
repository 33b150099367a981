#include "offline_unlock/verifier.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "offline_unlock/base64.h"
#include "offline_unlock/crypto.h"

namespace brevol::pin {

namespace {

// The library's one lock: every read-modify-write of every store in the
// process goes through it, so a failure counted by one judgement is seen by
// the next.
std::mutex& verifier_lock() {
  static std::mutex lock;
  return lock;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return sum;
}

bool is_expired(const Policy& policy, std::int64_t created_at_ms, std::int64_t now_ms) {
  std::int64_t age = 0;
  // An age too large to hold is far outside either bound.
  if (__builtin_sub_overflow(now_ms, created_at_ms, &age)) return true;
  return age < -max_future_skew_ms || age >= policy.max_age_ms;
}

std::int64_t wait_after(const Policy& policy, std::uint32_t failures) {
  const std::uint32_t doublings = std::min(failures - policy.attempts_before_wait, max_wait_doublings);
  return std::min(first_wait_ms << doublings, max_wait_ms);
}

// Counts one more failure and the wait it earns; the caller writes it before
// judging, so a kill during the derivation still leaves it counted.
void count_failure(const Policy& policy, Record& record, std::int64_t now_ms) {
  if (record.failures < std::numeric_limits<std::uint32_t>::max()) ++record.failures;
  record.locked_until_ms =
      record.failures < policy.attempts_before_wait ? 0 : saturating_add(now_ms, wait_after(policy, record.failures));
}

struct DecodedVerifier {
  std::vector<std::uint8_t> salt;
  Scrubbed<std::vector<std::uint8_t>> hash;
};

// A hash of another length could never match a derived key, so the verifier
// is as unusable as one that does not decode.
std::optional<DecodedVerifier> decode(const Record& record) {
  auto salt = base64_decode(record.salt);
  auto hash = base64_decode(record.hash);
  if (!salt || !hash || hash->size() != hash_bytes) return std::nullopt;
  return DecodedVerifier{std::move(*salt), Scrubbed(std::move(*hash))};
}

template <class T>
Result<T> after_remove(SecretStore& store, T answer) {
  if (auto removed = store.remove(); !removed) return std::unexpected(removed.error());
  return answer;
}

}  // namespace

bool is_pin_shape(std::string_view pin) {
  return pin.size() >= 4 && pin.size() <= 8 && std::ranges::all_of(pin, [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::optional<Record>> read(SecretStore& store) {
  auto text = store.get();
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<Record>{};
  if (auto record = parse_record(**text)) return record;
  return after_remove(store, std::optional<Record>{});
}

Result<void> write(SecretStore& store, const Record& record) {
  auto text = record_text(record);
  if (!text) return std::unexpected(text.error());
  return store.set(*text);
}

Result<void> store_verifiers(const std::vector<SecretStore*>& stores, std::string_view user_id, std::string_view pin,
                             std::int64_t now_ms, std::uint32_t iterations) {
  if (user_id.empty() || !is_pin_shape(pin)) return std::unexpected(Error(std::string(not_a_pin)));
  auto salt = random_bytes(salt_bytes);
  if (!salt) return std::unexpected(salt.error());
  auto key = derive(pin, *salt, iterations);
  if (!key) return std::unexpected(key.error());

  std::lock_guard guard(verifier_lock());
  const Record record{.v = 1,
                      .user_id = std::string(user_id),
                      .salt = base64_encode(*salt),
                      .hash = base64_encode(key->get()),
                      .iterations = iterations,
                      .pin_length = static_cast<std::uint8_t>(pin.size()),
                      .created_at_ms = now_ms,
                      .failures = 0,
                      .locked_until_ms = 0};
  // One text for every store, so the copies are identical byte for byte.
  auto text = record_text(record);
  if (!text) return std::unexpected(text.error());
  for (SecretStore* store : stores)
    if (auto written = store->set(*text); !written) return written;
  return {};
}

Result<VerifyOutcome> verify(SecretStore& store, std::string_view user_id, std::string_view pin, std::int64_t now_ms) {
  return verify_with(default_policy, store, user_id, pin, now_ms);
}

Result<VerifyOutcome> verify_with(const Policy& policy, SecretStore& store, std::string_view user_id,
                                  std::string_view pin, std::int64_t now_ms) {
  std::lock_guard guard(verifier_lock());
  auto found = read(store);
  if (!found) return std::unexpected(found.error());
  if (!*found) return NotJudged{Unavailable::no_verifier};
  Record record = std::move(**found);
  if (record.user_id != user_id) return NotJudged{Unavailable::other_user};
  if (is_expired(policy, record.created_at_ms, now_ms))
    return after_remove<VerifyOutcome>(store, NotJudged{Unavailable::expired});
  if (now_ms < record.locked_until_ms) return LockedOut{record.locked_until_ms};
  // Kept, not deleted: the recovery program may rely on the same record.
  if (record.iterations > max_iterations)
    return std::unexpected(Error(fmt::format("the stored PIN verifier asks for {} iterations, more than the {} this "
                                             "till will run; store the PIN again",
                                             record.iterations, max_iterations)));

  count_failure(policy, record, now_ms);
  if (auto written = write(store, record); !written) return std::unexpected(written.error());

  auto verifier = decode(record);
  if (!verifier) return after_remove<VerifyOutcome>(store, NotJudged{Unavailable::no_verifier});

  // A PIN of another shape costs no derivation but counts like a wrong one.
  if (is_pin_shape(pin)) {
    auto key = derive(pin, verifier->salt, record.iterations);
    if (!key) return std::unexpected(key.error());
    if (same_bytes(key->get(), verifier->hash.get())) {
      record.failures = 0;
      record.locked_until_ms = 0;
      // The PIN was right; a failed reset only leaves a count that the next
      // unlock or store clears.
      (void)write(store, record);
      return Unlocked{};
    }
  }
  if (record.failures < policy.wipe_after) {
    const std::uint32_t left =
        record.failures < policy.attempts_before_wait ? policy.attempts_before_wait - record.failures : 0;
    return Wrong{.attempts_before_wait = left, .locked_until_ms = record.locked_until_ms};
  }
  return after_remove<VerifyOutcome>(store, Wiped{});
}

Result<std::optional<Status>> status(SecretStore& store) {
  std::lock_guard guard(verifier_lock());
  auto found = read(store);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<Status>{};
  return status_of(**found);
}

Result<void> clear(SecretStore& store, std::optional<std::string_view> keep_user_id) {
  std::lock_guard guard(verifier_lock());
  if (!keep_user_id) return store.remove();
  auto found = read(store);
  if (!found) return std::unexpected(found.error());
  if (!*found || (*found)->user_id == *keep_user_id) return {};
  return store.remove();
}

Result<void> clear_for_user(SecretStore& store, std::string_view user_id) {
  std::lock_guard guard(verifier_lock());
  auto found = read(store);
  if (!found) return std::unexpected(found.error());
  if (!*found || (*found)->user_id != user_id) return {};
  return store.remove();
}

}  // namespace brevol::pin
