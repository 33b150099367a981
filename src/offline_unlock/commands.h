// The six offline-unlock commands of the web application, over two items of
// the keyring: "pin-verifier", which unlocks the till offline, and
// "recovery-verifier", the copy written with it for the recovery program,
// which the host reports and clears but never judges a PIN against.
//
// Each command runs its keyring and PIN work on the runtime's blocking pool
// (a 600,000-iteration derivation must never hold up the main thread or a
// runtime worker) and rejects with the library's text.
#pragma once

#include <cstdint>
#include <string_view>

#include "command_table.h"

namespace brevol::offline_unlock {

inline constexpr std::string_view pin_account = "pin-verifier";
inline constexpr std::string_view recovery_account = "recovery-verifier";
inline constexpr std::uint32_t store_iterations = 600'000;

// A recovery verifier is fresh from 15 minutes ahead of now until 30 days old.
bool recovery_verifier_fresh(std::int64_t created_at_ms, std::int64_t now_ms);

dispatcher::CommandTable commands();

}  // namespace brevol::offline_unlock
