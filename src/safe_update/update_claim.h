// One install or one revert at a time. Each of the two commands takes the
// claim before it does anything else; a second one asked meanwhile, of
// either kind, is refused with the word of the one underway and does
// nothing. Without it, a revert's recovery program restores the backup an
// install is replacing, or an install restarts the process the recovery
// program waits to see end. The claim goes back when its holder is refused
// or fails; one that goes ahead keeps it, since the host then ends or
// restarts and the recovery program or the new version takes over.
//
//   auto claim = UpdateClaim::take(holder, BlockedReason::install_underway);
//   if (!claim) co_return refused({claim.error()});
//   ...
//   claim->keep();  // going ahead
#pragma once

#include <expected>

#include "safe_update/snapshot.h"

namespace brevol::safe_update {

class SafeUpdate;

class UpdateClaim {
 public:
  // The claim, or the word of the install or revert that holds it.
  // `underway` is the word others are refused with while this one holds it.
  static std::expected<UpdateClaim, BlockedReason> take(SafeUpdate& holder, BlockedReason underway);

  UpdateClaim(UpdateClaim&& other) noexcept;
  UpdateClaim& operator=(UpdateClaim&&) = delete;
  ~UpdateClaim();

  // Held until the process ends.
  void keep() { holder_ = nullptr; }

 private:
  explicit UpdateClaim(SafeUpdate& holder) : holder_(&holder) {}
  SafeUpdate* holder_;  // none once kept or moved from
};

}  // namespace brevol::safe_update
