/*
 * Resolves a host and a numeric port to TCP endpoints with getaddrinfo on a detached thread, so
 * the coroutine never blocks. The thread writes its result into a shared Answer under a mutex, and
 * look_up polls that with look_until until the result appears or the deadline passes. A result
 * that arrives late is dropped along with the Answer when the thread finishes.
 */
#include "printers/name_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/error.hpp>

#include "printers/look_until.h"

namespace brevol::printers {
namespace {

using asio::ip::tcp;

// EAI_SYSTEM takes its detail from errno; any code not listed maps to host_not_found.
std::error_code lookup_error(int code) {
  switch (code) {
    case EAI_SYSTEM: return {errno, std::system_category()};
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_SERVICE: return asio::error::service_not_found;
    default: return asio::error::host_not_found;
  }
}

LookedUp system_lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV means the port must be digits, and getaddrinfo fails rather than look up a
  // service name.
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int failed = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); failed != 0)
    return std::unexpected(lookup_error(failed));
  // Frees the list on every return after a successful getaddrinfo.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    // The raw sockaddr is copied into the endpoint with its own length, so IPv4 and IPv6 entries
    // both fit; other families were skipped above.
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  return endpoints;
}

// Where the lookup's thread leaves its answer. The thread touches nothing
// else, so it may outlive the caller and the runtime alike.
struct Answer {
  std::mutex mutex;
  std::optional<LookedUp> value;
};

}  // namespace

asio::awaitable<std::optional<LookedUp>> look_up(std::string host, std::string port,
                                                 std::chrono::steady_clock::time_point deadline) {
  // Shared with the thread, so the Answer outlives this coroutine if the deadline passes first.
  auto answer = std::make_shared<Answer>();
  try {
    // The thread is detached and never joined; after a timeout its lookup still runs to the end
    // and its result is discarded.
    std::thread([answer, host = std::move(host), port = std::move(port)] {
      LookedUp found = system_lookup(host, port);
      std::lock_guard hold(answer->mutex);
      answer->value = std::move(found);
    }).detach();
  } catch (const std::system_error& failed) {
    // A thread that cannot be started is reported as a lookup error with that code, not as a
    // timeout.
    co_return LookedUp(std::unexpected(failed.code()));
  }
  // Named, not a temporary of the co_await: g++ 12 destroys such a
  // temporary twice.
  std::function<std::optional<LookedUp>()> look = [answer]() -> std::optional<LookedUp> {
    std::lock_guard hold(answer->mutex);
    // Returns a copy under the lock; it stays nullopt until the thread has stored its result.
    return answer->value;
  };
  // nullopt means the deadline passed before the thread answered.
  co_return co_await look_until<LookedUp>(deadline, std::move(look));
}

}  // namespace brevol::printers
