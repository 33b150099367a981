// One slot a verifier lives in. The library calls a store only while it
// holds its process-wide lock, so an implementation need not be thread-safe.
// Every call may block (a keyring round trip); none may block without bound.
#pragma once

#include <optional>
#include <string>

#include "offline_unlock/error.h"

namespace brevol::pin {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored text, or none when the slot is empty.
  virtual Result<std::optional<std::string>> get() = 0;
  // Replaces whatever the slot held.
  virtual Result<void> set(const std::string& text) = 0;
  // Empties the slot; an empty slot is no error.
  virtual Result<void> remove() = 0;
};

}  // namespace brevol::pin
