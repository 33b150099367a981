/*
 * Runs one blocking libcurl transfer per call. A fresh easy handle is configured from the limits,
 * and a write callback gathers the body but refuses to grow it past the cap. After the transfer,
 * the cap, curl's result and the HTTP status are checked in that order. Global libcurl setup runs
 * once per process, on whichever thread calls first.
 */
#include "printing/http_get.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace brevol::printing {
namespace {

using error::PrintError;

PrintError network_error(std::string text) { return PrintError(PrintError::Kind::Network, std::move(text)); }

struct Body {
  std::vector<std::uint8_t> bytes;
  std::size_t cap = 0;
  bool over_cap = false;
};

// curl may call this many times per response; each piece is appended only if the total stays
// within cap. With a 10 MiB cap, 4 KiB short of it already held and a 16 KiB piece arriving, the
// piece is refused whole and nothing more is stored.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t length = size * count;
  if (length > body.cap - body.bytes.size()) {
    body.over_cap = true;
    return 0;  // curl ends the transfer with a write error
  }
  body.bytes.insert(body.bytes.end(), data, data + length);
  return length;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, error::PrintError> http_get(const std::string& url,
                                                                     const DownloadLimits& limits) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // The unique_ptr's deleter runs curl_easy_cleanup on every return path.
  const auto handle = std::unique_ptr<CURL, void (*)(CURL*)>(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::unexpected(network_error("the HTTP client could not be created"));
  CURL* curl = handle.get();
  Body body{{}, limits.max_body_bytes};
  // curl writes its detailed error text here. Zeroing the buffer first lets an empty first byte
  // mean curl left no message.
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // A logo address comes from the web application: it must not reach local
  // files or other protocols, not even through a redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.max_redirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  // Lets curl refuse a body whose declared length is over the cap; bodies it lets through are
  // stopped by collect.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM: we run on pool threads
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);

  const CURLcode result = curl_easy_perform(curl);
  // Checked before the result code, because a piece refused in collect surfaces from curl as a
  // write error, not as a size error.
  if (body.over_cap || result == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(
        network_error(fmt::format("the response is larger than the {} bytes allowed", limits.max_body_bytes)));
  if (result != CURLE_OK)
    return std::unexpected(network_error(message[0] != '\0' ? message : curl_easy_strerror(result)));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Redirects have already been followed, so the status here, such as 404, is the final answer,
  // and a body received with it is discarded.
  if (status < 200 || status > 299) return std::unexpected(network_error(fmt::format("HTTP status {}", status)));
  return std::move(body.bytes);
}

}  // namespace brevol::printing
