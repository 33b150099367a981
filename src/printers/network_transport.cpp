#include "printers/network_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

#include "printers/addresses.h"
#include "printers/nonblocking_io.h"
#include "runtime/timers.h"

namespace brevol::printers {
namespace {

using asio::ip::tcp;
using error::PrintError;
using Clock = std::chrono::steady_clock;

PrintError io_error(const std::error_code& error) { return {PrintError::Kind::Io, error.message()}; }

using Resolved = std::expected<tcp::resolver::results_type, std::error_code>;
using ResolvedChannel = asio::experimental::concurrent_channel<void(std::error_code, Resolved)>;

// The system's name lookup cannot be interrupted once it runs. Its answer
// goes into a channel that outlives the caller, so the caller waits only as
// long as the deadline allows and a late answer lands where nobody reads.
asio::awaitable<std::expected<Resolved, runtime::TimedOut>> resolve_within(const asio::any_io_executor& executor,
                                                                           const HostPort& target,
                                                                           Clock::duration limit) {
  auto channel = std::make_shared<ResolvedChannel>(executor, 1);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  resolver->async_resolve(target.host, target.port, tcp::resolver::numeric_service,
                          [channel, resolver](std::error_code error, tcp::resolver::results_type results) {
                            Resolved answer = error ? Resolved(std::unexpected(error)) : Resolved(std::move(results));
                            channel->try_send(std::error_code{}, std::move(answer));
                          });
  auto received = co_await runtime::with_timeout(
      channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable)), limit);
  if (!received) co_return std::unexpected(received.error());
  co_return std::get<1>(std::move(*received));
}

// A printer is most often given by its address: that needs no lookup, and
// the lookup's trip through the resolver's thread costs more than the
// connect itself. Names (and anything else) go to the system's lookup.
std::optional<tcp::endpoint> numeric_endpoint(const HostPort& target) {
  std::error_code invalid;
  const auto address = asio::ip::make_address(target.host, invalid);
  if (invalid) return std::nullopt;
  unsigned port = 0;
  const auto* end = target.port.data() + target.port.size();
  const auto [stop, failed] = std::from_chars(target.port.data(), end, port);
  if (failed != std::errc{} || stop != end || port > 65535) return std::nullopt;
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

using Connected = std::expected<tcp::socket, std::error_code>;

std::error_code last_error() { return {errno, std::system_category()}; }

// Whether a connect in progress has finished, without waiting.
bool connect_finished(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  return ::poll(&ready, 1, 0) == 1;
}

// A non-blocking connect. A nearby printer has often accepted by the time
// the call returns; only a connect still under way waits on the reactor.
// The socket joins the reactor once its connect has started: a socket that
// is not yet connecting reads as hung up and would wake the reactor's thread
// for nothing.
asio::awaitable<std::expected<Connected, runtime::TimedOut>> connect_within(const asio::any_io_executor& executor,
                                                                            const tcp::endpoint& endpoint,
                                                                            Clock::duration limit) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return Connected(std::unexpected(last_error()));
  const bool under_way = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0;
  if (under_way && errno != EINPROGRESS) {
    const auto failed = last_error();
    ::close(fd);
    co_return Connected(std::unexpected(failed));
  }
  tcp::socket socket(executor);
  std::error_code error;
  socket.assign(endpoint.protocol(), fd, error);
  if (error) {
    ::close(fd);
    co_return Connected(std::unexpected(error));
  }
  // Asio's own writes must not wait: write_all does the waiting, bounded.
  socket.non_blocking(true, error);
  if (error) co_return Connected(std::unexpected(error));
  if (under_way) {
    if (!connect_finished(fd)) {
      auto waited = co_await runtime::with_timeout(
          socket.async_wait(tcp::socket::wait_write, asio::experimental::as_tuple(asio::use_awaitable)), limit);
      if (!waited) co_return std::unexpected(waited.error());
      if (auto [failed] = *waited; failed) co_return Connected(std::unexpected(failed));
    }
    int result = 0;
    socklen_t length = sizeof result;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0) result = errno;
    if (result != 0) co_return Connected(std::unexpected(std::error_code(result, std::system_category())));
  }
  co_return Connected(std::move(socket));
}

}  // namespace

std::expected<NetworkTransport, PrintError> NetworkTransport::open(asio::any_io_executor executor, std::string address,
                                                                   NetworkLimits limits) {
  if (auto target = parse_network_address(address); !target) return std::unexpected(target.error());
  return NetworkTransport(std::move(executor), std::move(address), limits);
}

asio::awaitable<std::expected<void, PrintError>> NetworkTransport::connect() {
  if (stream_) co_return std::expected<void, PrintError>{};
  auto target = parse_network_address(address_);
  if (!target) co_return std::unexpected(target.error());
  const Clock::time_point deadline = Clock::now() + limits_.connect;
  const HostPort host_port = split_target(*target);
  std::vector<tcp::endpoint> endpoints;
  if (auto numeric = numeric_endpoint(host_port)) {
    endpoints.push_back(*numeric);
  } else {
    auto resolved = co_await resolve_within(executor_, host_port, limits_.connect);
    if (!resolved) co_return std::unexpected(PrintError::timeout());
    if (!*resolved) co_return std::unexpected(io_error(resolved->error()));
    for (const auto& entry : **resolved) endpoints.push_back(entry.endpoint());
  }
  std::error_code last_error = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return std::unexpected(PrintError::timeout());
    auto connected = co_await connect_within(executor_, endpoint, left);
    if (!connected) co_return std::unexpected(PrintError::timeout());
    if (!*connected) {
      last_error = connected->error();
      continue;
    }
    stream_.emplace(std::move(**connected));
    co_return std::expected<void, PrintError>{};
  }
  co_return std::unexpected(io_error(last_error));
}

asio::awaitable<std::expected<void, PrintError>> NetworkTransport::send(std::span<const std::uint8_t> bytes) {
  if (!stream_)
    if (auto connected = co_await connect(); !connected) co_return connected;
  // A job is hundreds of sends, and most go out at once: only a send the
  // socket cannot take yet pays for a wait.
  auto written = write_now(*stream_, bytes, bytes_sent_);
  if (!written) written = co_await write_all(*stream_, bytes, Clock::now() + limits_.write, bytes_sent_);
  if (*written) co_return std::expected<void, PrintError>{};
  if (written->error().timed_out) co_return std::unexpected(PrintError::timeout());
  co_return std::unexpected(io_error(written->error().error));
}

asio::awaitable<std::expected<std::uint8_t, PrintError>> NetworkTransport::read_byte(std::chrono::milliseconds limit) {
  if (!stream_)
    if (auto connected = co_await connect(); !connected) co_return std::unexpected(connected.error());
  co_return co_await read_byte_before(*stream_, Clock::now() + limit);
}

void NetworkTransport::close() {
  if (!stream_) return;
  std::error_code ignored;
  stream_->shutdown(tcp::socket::shutdown_send, ignored);
  // Unread input would make the close a reset, which may throw away what the
  // printer has not read yet; what is waiting is read and dropped first.
  std::vector<std::uint8_t> unread(stream_->available(ignored));
  if (!unread.empty()) stream_->read_some(asio::buffer(unread), ignored);
  stream_->close(ignored);
  stream_.reset();
}

}  // namespace brevol::printers
