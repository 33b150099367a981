/*
 * Registers the six offline-unlock commands with the dispatcher and implements each one as a
 * coroutine that reads its arguments, then hands its keyring and PIN work to the runtime's
 * blocking pool through blocking(). Each work lambda opens a new KeyringStore for the account it
 * needs, calls one verifier function, and turns its Result into JSON with as_json. The lambdas
 * capture the command's locals by reference, which is valid because every command awaits
 * blocking() before it returns. Failures while reading arguments, library errors and exceptions on
 * the pool all end as a rejection text.
 */
#include "offline_unlock/commands.h"

#include <chrono>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "offline_unlock/crypto.h"
#include "offline_unlock/keyring_store.h"
#include "offline_unlock/verifier.h"
#include "support/secret_text.h"

namespace brevol::offline_unlock {

namespace {

using dispatcher::Answer;
using Secret = pin::Scrubbed<std::string>;

// 900,000 ms is 15 × 60,000; 2,592,000,000 ms is 30 × 86,400,000.
constexpr std::int64_t fresh_ahead_ms = 900'000;
constexpr std::int64_t fresh_for_ms = 2'592'000'000;

// Wall-clock milliseconds since the Unix epoch, the same scale as createdAtMs and lockedUntilMs;
// each work lambda reads it on the pool, just before the library call.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A new store for each call; it holds only the account name and the default patience, so nothing
// carries over between commands.
pin::KeyringStore keyring(std::string_view account) { return pin::KeyringStore(std::string(account)); }

// g++ 12's expected has no transform yet.
template <class T, class Convert>
pin::Result<json::OrderedJson> as_json(const pin::Result<T>& result, Convert convert) {
  // An error passes through unchanged; for a void result the converter takes no argument, as
  // null_result does.
  if (!result) return std::unexpected(result.error());
  if constexpr (std::is_void_v<T>) {
    return convert();
  } else {
    return convert(*result);
  }
}

json::OrderedJson null_result() { return nullptr; }

// Runs work (returning pin::Result<json::OrderedJson>) on the blocking pool;
// a failure of the blocking task itself becomes a text like any other. The
// work stays in the calling command's frame, which waits for this: a callable
// passed by value through two coroutine frames lost its strings' buffers
// with g++ 12.
template <class Work>
asio::awaitable<Answer> blocking(shell::App& app, Work& work) {
  std::string failure;
  try {
    pin::Result<json::OrderedJson> result = co_await app.runtime().run_blocking([&work] { return work(); });
    // A library Error becomes its display text.
    if (!result) co_return std::unexpected(result.error().display());
    co_return std::move(*result);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  co_return std::unexpected(fmt::format("offline unlock work failed: {}", failure));
}

asio::awaitable<Answer> store(shell::App& app, json::CommandArgs args) {
  auto user_id = args.required<std::string>("userId");
  if (!user_id) co_return std::unexpected(user_id.error());
  auto pin_text = args.required<json::SecretText>("pin");
  if (!pin_text) co_return std::unexpected(pin_text.error());
  // The PIN moves into a Scrubbed holder at once, which wipes the argument's buffer; the holder is
  // wiped when the command's frame ends, after the pool work that reads it by reference.
  const Secret secret(std::move(pin_text->text));
  auto work = [&] {
    auto pins = keyring(pin_account);
    auto recovery = keyring(recovery_account);
    // Both items get the same record text, PIN item first; store_verifiers stops at the first
    // failed write, so a failure on the recovery item leaves the PIN item already replaced.
    return as_json(pin::store_verifiers({&pins, &recovery}, *user_id, secret.get(), now_ms(), store_iterations),
                   null_result);
  };
  co_return co_await blocking(app, work);
}

asio::awaitable<Answer> verify(shell::App& app, json::CommandArgs args) {
  auto user_id = args.required<std::string>("userId");
  if (!user_id) co_return std::unexpected(user_id.error());
  auto pin_text = args.required<json::SecretText>("pin");
  if (!pin_text) co_return std::unexpected(pin_text.error());
  const Secret secret(std::move(pin_text->text));
  auto work = [&] {
    auto pins = keyring(pin_account);
    // Only the PIN item is judged. Wrong, locked-out and wiped results resolve as outcomes tagged
    // in the JSON; only store or derivation failures reject.
    return as_json(pin::verify(pins, *user_id, secret.get(), now_ms()),
                   [](const pin::VerifyOutcome& outcome) { return pin::to_json(outcome); });
  };
  co_return co_await blocking(app, work);
}

// An empty slot reports JSON null rather than rejecting.
json::OrderedJson status_json(const std::optional<pin::Status>& status) {
  if (!status) return nullptr;
  return pin::to_json(*status);
}

asio::awaitable<Answer> status(shell::App& app, json::CommandArgs) {
  auto work = [] {
    auto pins = keyring(pin_account);
    return as_json(pin::status(pins), status_json);
  };
  co_return co_await blocking(app, work);
}

asio::awaitable<Answer> clear(shell::App& app, json::CommandArgs args) {
  // Without exceptUserId the item is removed unconditionally; with it, the item is kept when it
  // belongs to that user.
  auto keep = args.optional<std::string>("exceptUserId");
  if (!keep) co_return std::unexpected(keep.error());
  auto work = [&] {
    auto pins = keyring(pin_account);
    return as_json(pin::clear(pins, *keep), null_result);
  };
  co_return co_await blocking(app, work);
}

asio::awaitable<Answer> recovery_status(shell::App& app, json::CommandArgs) {
  auto work = [] {
    auto recovery = keyring(recovery_account);
    // Taken once, before the keyring read, and captured by value for the converter.
    const std::int64_t now = now_ms();
    return as_json(pin::status(recovery), [now](const std::optional<pin::Status>& status) -> json::OrderedJson {
      if (!status) return nullptr;
      json::OrderedJson out;
      out["userId"] = status->user_id;
      // Only the user and a freshness flag are shown; failures and lock time are left out.
      out["fresh"] = recovery_verifier_fresh(status->created_at_ms, now);
      return out;
    });
  };
  co_return co_await blocking(app, work);
}

asio::awaitable<Answer> recovery_clear(shell::App& app, json::CommandArgs args) {
  auto user_id = args.optional<std::string>("userId");
  if (!user_id) co_return std::unexpected(user_id.error());
  auto work = [&] {
    auto recovery = keyring(recovery_account);
    // Without a user the item goes unread: an unreadable one is cleared too.
    if (!*user_id) return as_json(pin::clear(recovery, std::nullopt), null_result);
    // With a user, the item is removed only when it parses and belongs to that user, although
    // read() already removes an item that does not parse.
    return as_json(pin::clear_for_user(recovery, **user_id), null_result);
  };
  co_return co_await blocking(app, work);
}

}  // namespace

bool recovery_verifier_fresh(std::int64_t created_at_ms, std::int64_t now_ms) {
  std::int64_t age = 0;
  // An age that overflows int64 is not fresh. Example: created 10 minutes in the future gives age
  // −600,000, within −900,000, so fresh; created exactly 30 days ago gives 2,592,000,000, not
  // below the bound, so stale.
  if (__builtin_sub_overflow(now_ms, created_at_ms, &age)) return false;
  return age >= -fresh_ahead_ms && age < fresh_for_ms;
}

// Command names map to the coroutines above; AsTask wraps each one for the dispatcher.
dispatcher::CommandTable commands() {
  return {
      {"offline_unlock_store", dispatcher::AsTask(store)},
      {"offline_unlock_verify", dispatcher::AsTask(verify)},
      {"offline_unlock_status", dispatcher::AsTask(status)},
      {"offline_unlock_clear", dispatcher::AsTask(clear)},
      {"recovery_verifier_status", dispatcher::AsTask(recovery_status)},
      {"recovery_verifier_clear", dispatcher::AsTask(recovery_clear)},
  };
}

}  // namespace brevol::offline_unlock
