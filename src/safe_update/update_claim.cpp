/*
 * Takes and returns the underway word in the holder's state, under its lock.
 */
#include "safe_update/update_claim.h"

#include <utility>

#include "safe_update/safe_update.h"

namespace brevol::safe_update {

std::expected<UpdateClaim, BlockedReason> UpdateClaim::take(SafeUpdate& holder, BlockedReason underway) {
  auto inner = holder.lock();
  if (inner->underway) return std::unexpected(*inner->underway);
  inner->underway = underway;
  return UpdateClaim(holder);
}

UpdateClaim::UpdateClaim(UpdateClaim&& other) noexcept : holder_(std::exchange(other.holder_, nullptr)) {}

UpdateClaim::~UpdateClaim() {
  // Only a claim still holding clears the word; kept or moved-from claims leave it.
  if (holder_ != nullptr) holder_->lock()->underway.reset();
}

}  // namespace brevol::safe_update
