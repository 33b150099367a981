// One bounded HTTP(S) GET with libcurl, for logo downloads: http and https
// only (redirects included, at most `max_redirects`), connect and total
// timeouts, a cap on the body, TLS verification on. Blocking: call it from
// the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "error/print_error.h"

namespace brevol::printing {

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  std::size_t max_body_bytes = 10 * 1024 * 1024;
  long max_redirects = 10;
};

// The body of a 2xx answer. Everything else (an address curl refuses, a
// scheme other than http or https, a failed or timed-out exchange, a body
// over the cap, any other status) is a Network error with curl's message or
// the status.
std::expected<std::vector<std::uint8_t>, error::PrintError> http_get(const std::string& url,
                                                                     const DownloadLimits& limits);

}  // namespace brevol::printing
