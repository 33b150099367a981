/*
 * Fetches one URL over HTTPS with curl and streams the body to the caller's sink. `https_get` sets
 * up a handle with the limits and peer settings, then points both curl callbacks at one `Transfer`
 * on its own stack. `deliver` enforces the byte cap and forwards each chunk, and `keep_going`
 * polls the stop flag. Afterwards curl's result is mapped to one error text: cap, stop, curl's
 * message, then HTTP status.
 */
#include "safe_update/download.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace brevol::safe_update {

namespace {

// Shared by both callbacks through curl's user pointer; its references are only valid while
// `curl_easy_perform` runs.
struct Transfer {
  CURL* curl;
  const TransferLimits& limits;
  const TransferPeer& peer;
  const ChunkSink& sink;
  std::uint64_t received = 0;
  bool over_cap = false;
};

std::size_t deliver(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Written as a subtraction so the sum cannot overflow; `received` never exceeds `max_bytes`.
  // Example: cap 65536, received 65000, a 1000-byte chunk exceeds the 536 left and is refused.
  if (length > transfer.limits.max_bytes - transfer.received) {
    transfer.over_cap = true;
    return 0;  // curl ends the transfer with a write error
  }
  transfer.received += length;
  // Stays -1 when no length was announced, which becomes nullopt for the sink.
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  const auto total = announced >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(announced)) : std::nullopt;
  transfer.sink({reinterpret_cast<const std::byte*>(data), length}, total);
  return length;
}

// Runs about once a second even while nothing arrives, so a stop is seen
// on a stalled peer too.
int keep_going(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<Transfer*>(user);
  // A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK.
  return transfer.peer.stop != nullptr && transfer.peer.stop->load() ? 1 : 0;
}

}  // namespace

std::expected<void, std::string> https_get(const std::string& url, const TransferLimits& limits,
                                           const TransferPeer& peer, const ChunkSink& sink) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const auto handle = std::unique_ptr<CURL, void (*)(CURL*)>(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::unexpected("the HTTP client could not be created");
  CURL* curl = handle.get();
  Transfer transfer{curl, limits, peer, sink};
  // curl writes its detailed message here, so it must outlive the perform call.
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An update must come over an authenticated channel all the way: a
  // redirect to plain http (or anything else) is refused, not followed.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.max_redirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!peer.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, peer.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  // Refuses early when the announced length is too large; `deliver` still catches bodies sent
  // without one.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM: we run on pool threads
  // Answers of 400 and above become curl errors; the status check below catches other non-2xx
  // answers.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, deliver);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, keep_going);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // Without this the progress callback never runs, and the stop flag would go unchecked.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode result = curl_easy_perform(curl);
  // Checked first because a refused chunk surfaces from curl only as a generic write error.
  if (transfer.over_cap || result == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(fmt::format("the answer is larger than the {} bytes allowed", limits.max_bytes));
  if (result == CURLE_ABORTED_BY_CALLBACK) return std::unexpected("the transfer was stopped");
  if (result != CURLE_OK) return std::unexpected(message[0] != '\0' ? message : curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::unexpected(fmt::format("HTTP status {}", status));
  return {};
}

}  // namespace brevol::safe_update
