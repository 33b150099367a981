// The logo addresses whose download failed lately. A logo host that accepts
// and never answers costs a receipt the whole download timeout; remembered,
// the receipts after it print at once without the logo until the address
// is tried again. Shared by every copy of a LogoCache; safe from any thread.
//
//   FailedDownloads failed(std::chrono::minutes(5));
//   failed.remember(url, error, now);
//   if (auto error = failed.recent(url, now)) ...  // the error, for 5 minutes
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/print_error.h"

namespace brevol::printing {

class FailedDownloads {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FailedDownloads(Clock::duration hold) : hold_(hold) {}

  // The error of the address's last download while it is held, else none.
  std::optional<error::PrintError> recent(const std::string& url, Clock::time_point now) const;
  // Holds the address from `now`. Only the latest addresses are kept, so a
  // page sending a new address with every receipt cannot make this grow.
  void remember(const std::string& url, error::PrintError failure, Clock::time_point now);

 private:
  struct Failure {
    std::string url;
    error::PrintError error;
    Clock::time_point at;
  };

  Clock::duration hold_;
  mutable std::mutex mutex_;
  std::vector<Failure> failures_;  // the oldest first
};

}  // namespace brevol::printing
