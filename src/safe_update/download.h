// One bounded HTTPS GET for the updater, delivering the body chunk by chunk
// as it arrives. Only https is spoken, redirects included, the peer's
// certificate and name are checked, and every transfer is bounded: a
// connect timeout, a total timeout, an abort when the rate stays below a
// floor, a cap on the body, and a stop flag checked while it runs. A check or
// download that hangs would otherwise hold every later update pass off until
// the till restarts.
//
// Blocking: call it from the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace brevol::safe_update {

struct TransferLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{60'000};
  // Below `low_speed_bytes` a second for `low_speed_time` ends the transfer.
  std::chrono::seconds low_speed_time{30};
  long low_speed_bytes = 1024;
  std::uint64_t max_bytes = 64 * 1024;
  long max_redirects = 5;

  // A release record is small and quick; an archive may take long on a slow
  // line, but never longer than half an hour.
  static TransferLimits for_record() { return {}; }
  static TransferLimits for_archive() {
    TransferLimits limits;
    limits.total_timeout = std::chrono::minutes(30);
    limits.max_bytes = std::uint64_t{1} << 30;
    return limits;
  }
};

struct TransferPeer {
  // The certificate authorities to trust; empty means the system's.
  std::string ca_file;
  // Set from another thread to end a running transfer early.
  const std::atomic<bool>* stop = nullptr;
};

// Told each chunk of the body with the announced total length, when the
// answer gave one.
using ChunkSink = std::function<void(std::span<const std::byte> chunk, std::optional<std::uint64_t> total)>;

// Success when a 2xx answer's whole body went to the sink. The error is
// curl's message, the HTTP status, or the cap that was passed.
std::expected<void, std::string> https_get(const std::string& url, const TransferLimits& limits,
                                           const TransferPeer& peer, const ChunkSink& sink);

}  // namespace brevol::safe_update
