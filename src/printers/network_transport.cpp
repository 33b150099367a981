#include "printers/network_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "printers/addresses.h"
#include "printers/look_until.h"
#include "printers/name_lookup.h"
#include "printers/nonblocking_io.h"
#include "printers/tcp_progress.h"
#include "runtime/timers.h"

namespace brevol::printers {
namespace {

using asio::ip::tcp;
using error::PrintError;
using Clock = std::chrono::steady_clock;

PrintError io_error(const std::error_code& error) { return {PrintError::Kind::Io, error.message()}; }

// A printer is most often given by its address: that needs no lookup, and
// the lookup's trip through a thread of its own costs more than the connect
// itself. Names (and anything else) go to the system's lookup.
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

// The error a reset connection left; a reset already reported by a read or
// write leaves none behind.
std::error_code lost_error(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return {error != 0 ? error : ECONNRESET, std::system_category()};
}

// The write limit counted from the last moment the printer acknowledged
// something new.
class Progress {
 public:
  Progress(Clock::duration limit, std::size_t acknowledged)
      : limit_(limit), acknowledged_(acknowledged), stalled_at_(Clock::now() + limit) {}

  // Whether the printer, now at `acknowledged`, took nothing new for the limit.
  bool stalled(std::size_t acknowledged) {
    const auto now = Clock::now();
    if (acknowledged > acknowledged_) {
      acknowledged_ = acknowledged;
      stalled_at_ = now + limit_;
    }
    return now >= stalled_at_;
  }
  Clock::time_point stalled_at() const { return stalled_at_; }

 private:
  Clock::duration limit_;
  std::size_t acknowledged_;
  Clock::time_point stalled_at_;
};

// How often a blocked send looks at the printer's progress: an
// acknowledgement that frees too little room to wake a writer raises no
// event.
constexpr Clock::duration progress_look = std::chrono::milliseconds(100);

constexpr std::size_t short_send = 64;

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
    auto looked_up = co_await look_up(host_port.host, host_port.port, deadline);
    if (!looked_up) co_return std::unexpected(PrintError::timeout());
    if (!*looked_up) co_return std::unexpected(io_error(looked_up->error()));
    endpoints = std::move(**looked_up);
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
  // A job's pieces share segments while the printer has not acknowledged
  // the ones before (which keeps a long job at full speed), but a short send
  // is a request (DLE EOT is three bytes) or a job's tail: held back, it
  // would wait out the printer's delayed acknowledgement. From the first
  // short send on, writes go out at once; turning that on also pushes out
  // what is held.
  if (bytes.size() < short_send && !no_delay_) {
    const int on = 1;
    no_delay_ = ::setsockopt(stream_->native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  }
  // A job is hundreds of sends, and most go out at once: only a send the
  // socket cannot take yet pays for a wait.
  auto written = write_now(*stream_, bytes, bytes_written_);
  if (!written) {
    // One deadline for the whole send would fail a printer that reads
    // slower than the write limit allows for a piece, though it takes
    // every byte.
    Progress progress(limits_.write, acknowledged());
    while (!written) {
      auto ready = co_await wait_ready(*stream_, tcp::socket::wait_write,
                                       std::min(progress.stalled_at(), Clock::now() + progress_look));
      if (!ready && !ready.error().timed_out) {
        lost_ = true;
        co_return std::unexpected(print_error(ready.error()));
      }
      written = write_now(*stream_, bytes, bytes_written_);
      if (!written && progress.stalled(acknowledged())) co_return std::unexpected(PrintError::timeout());
    }
  }
  if (!*written) {
    lost_ = true;
    co_return std::unexpected(print_error(written->error()));
  }
  co_return std::expected<void, PrintError>{};
}

asio::awaitable<std::expected<std::uint8_t, PrintError>> NetworkTransport::read_byte(std::chrono::milliseconds limit) {
  if (!stream_)
    if (auto connected = co_await connect(); !connected) co_return std::unexpected(connected.error());
  auto byte = co_await read_one(*stream_, Clock::now() + limit);
  if (byte) co_return *byte;
  // Read before any error, the end shows a printer that closed cleanly; read
  // after a reset was reported, it shows nothing more.
  if (byte.error().error == asio::error::eof && !lost_) printer_ended_ = true;
  if (!byte.error().timed_out && byte.error().error != asio::error::eof) lost_ = true;
  co_return std::unexpected(print_error(byte.error()));
}

std::size_t NetworkTransport::acknowledged() const {
  // Asio offers the descriptor only from a mutable socket; reading the
  // connection's counts changes nothing.
  const auto progress = tcp_progress(const_cast<tcp::socket&>(*stream_).native_handle());
  if (!progress) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(bytes_written_, progress->acknowledged));
}

std::size_t NetworkTransport::bytes_sent() const { return stream_ ? acknowledged() : acknowledged_at_close_; }

asio::awaitable<std::expected<void, PrintError>> NetworkTransport::wait_until_taken(std::size_t count) {
  using Taken = std::expected<void, PrintError>;
  if (!stream_) co_return Taken{};
  const int fd = stream_->native_handle();
  count = std::min(count, bytes_written_);
  // Acknowledgements raise no event on the socket: the counts are looked at.
  // The look is named: g++ 12 destroys a temporary of a co_await twice.
  std::function<std::optional<Taken>()> look = [this, fd, count,
                                                progress = Progress(limits_.write, acknowledged())]() mutable
      -> std::optional<Taken> {
    const auto state = tcp_progress(fd);
    if (!state) return std::unexpected(io_error(lost_error(fd)));
    const std::size_t taken = std::min<std::uint64_t>(bytes_written_, state->acknowledged);
    // Over after a clean end: the printer read all it acknowledged, and
    // what it did not acknowledge it never will.
    if (state->closed && !(printer_ended_ && taken >= count)) return std::unexpected(io_error(lost_error(fd)));
    if (taken >= count) return Taken{};
    if (progress.stalled(taken)) return std::unexpected(PrintError::timeout());
    return std::nullopt;
  };
  // The look itself ends the wait: it fails a printer that stopped.
  auto taken = co_await look_until<Taken>(Clock::time_point::max(), std::move(look));
  co_return *taken;
}

asio::awaitable<std::expected<void, PrintError>> NetworkTransport::finish(std::chrono::milliseconds limit) {
  if (!stream_) co_return std::expected<void, PrintError>{};
  std::error_code ignored;
  stream_->shutdown(tcp::socket::shutdown_send, ignored);
  const auto deadline = Clock::now() + limit;
  // Whatever the printer sends meanwhile is read and dropped until its end.
  for (;;) {
    auto byte = co_await read_byte(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (byte) continue;
    if (lost_) co_return std::unexpected(std::move(byte.error()));
    break;
  }
  co_return co_await wait_until_taken(bytes_written_);
}

void NetworkTransport::close() {
  if (!stream_) return;
  std::error_code ignored;
  stream_->shutdown(tcp::socket::shutdown_send, ignored);
  // Unread input would make the close a reset, which may throw away what the
  // printer has not read yet; what is waiting is read and dropped first.
  std::vector<std::uint8_t> unread(stream_->available(ignored));
  if (!unread.empty()) stream_->read_some(asio::buffer(unread), ignored);
  drop_stream();
}

void NetworkTransport::abandon() {
  if (!stream_) return;
  // A close with a zero linger time resets the connection: what the kernel
  // still holds for the printer would otherwise reach it after the failure
  // was reported, beside a retry or the cashier's reprint.
  const linger reset{1, 0};
  ::setsockopt(stream_->native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  drop_stream();
}

void NetworkTransport::drop_stream() {
  acknowledged_at_close_ = acknowledged();
  std::error_code ignored;
  stream_->close(ignored);
  stream_.reset();
  no_delay_ = false;
}

}  // namespace brevol::printers
