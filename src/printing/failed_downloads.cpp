#include "printing/failed_downloads.h"

#include <algorithm>

namespace brevol::printing {
namespace {

// A till prints one or two logos; this is room enough for every template.
constexpr std::size_t max_failures = 32;

}  // namespace

std::optional<error::PrintError> FailedDownloads::recent(const std::string& url, Clock::time_point now) const {
  const std::lock_guard lock(mutex_);
  for (const Failure& failure : failures_)
    if (failure.url == url && now - failure.at < hold_) return failure.error;
  return std::nullopt;
}

void FailedDownloads::remember(const std::string& url, error::PrintError failure, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  std::erase_if(failures_, [&](const Failure& known) { return known.url == url || now - known.at >= hold_; });
  if (failures_.size() >= max_failures) failures_.erase(failures_.begin());
  failures_.push_back({url, std::move(failure), now});
}

}  // namespace brevol::printing
