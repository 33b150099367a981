// A SecretStore over one item of the session's Secret Service (the desktop
// keyring, through libsecret): the item of service
// "com.tarnvale.brevol.offline-unlock" and the store's account.
//
// Every call is bounded: when the Secret Service does not answer within the
// store's patience (a missing or frozen keyring daemon, an unlock prompt
// nobody answers) the call is cancelled and fails with a text saying so.
// Any other failure carries the Secret Service's own description; such a
// call is made once more on a new connection first, so a keyring daemon that
// was restarted is reached by the very next call.
//
//   KeyringStore pins{std::string(keyring_accounts::pin)};
//   auto text = pins.get();
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "offline_unlock/secret_store.h"

namespace brevol::pin {

inline constexpr std::string_view keyring_service = "com.tarnvale.brevol.offline-unlock";

class KeyringStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds default_patience{10'000};

  explicit KeyringStore(std::string account, std::chrono::milliseconds patience = default_patience)
      : account_(std::move(account)), patience_(patience) {}

  Result<std::optional<std::string>> get() override;
  Result<void> set(const std::string& text) override;
  Result<void> remove() override;

 private:
  std::string account_;
  std::chrono::milliseconds patience_;
};

}  // namespace brevol::pin
