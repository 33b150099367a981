#include "printers/serial_transport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "printers/nonblocking_io.h"
#include "runtime/timers.h"

namespace brevol::printers {
namespace {

using error::PrintError;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

PrintError serial_error(std::string text) { return {PrintError::Kind::Serial, std::move(text)}; }
PrintError io_error(const std::error_code& error) { return {PrintError::Kind::Io, error.message()}; }
PrintError already_closed() { return {PrintError::Kind::ConnectionFailed, "Serial port already closed"}; }

std::optional<speed_t> speed_for(std::uint32_t baud) {
  static constexpr std::array<std::pair<std::uint32_t, speed_t>, 22> speeds{{
      {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
      {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
      {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
      {4000000, B4000000}, {600, B600},
  }};
  auto found = std::find_if(speeds.begin(), speeds.end(), [baud](const auto& s) { return s.first == baud; });
  if (found == speeds.end()) return std::nullopt;
  return found->second;
}

// Owns the descriptor until the transport takes it over.
struct FdOwner {
  int fd;
  ~FdOwner() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::string errno_text(std::string_view what, std::string_view path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// The bytes the driver holds that have not gone out on the line yet.
std::size_t output_queue(asio::posix::stream_descriptor& port) {
  int queued = 0;
  if (::ioctl(port.native_handle(), TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

// Start, eight data bits and stop: ten bits a byte.
std::chrono::milliseconds line_time(std::size_t bytes, std::uint32_t baud_rate) {
  return std::chrono::milliseconds(static_cast<std::uint64_t>(bytes) * 10 * 1000 / baud_rate);
}

// How long a send may see no byte move before it fails: the port's time-out
// plus the time one driver buffer (4,096 bytes) takes at the line's speed.
// The driver tells a writer it has room only once most of that buffer has
// gone out, and some ports (Bluetooth serial links, pseudo-terminals) never
// show their queue shrinking in between: at 2,400 baud that silence alone
// lasts 17 s.
std::chrono::milliseconds stall_limit(std::chrono::milliseconds timeout, std::uint32_t baud_rate) {
  constexpr std::size_t driver_buffer = 4096;
  return timeout + line_time(driver_buffer, baud_rate);
}

}  // namespace

std::expected<SerialTransport, PrintError> SerialTransport::open(const asio::any_io_executor& executor,
                                                                 const std::string& path, std::uint32_t baud_rate,
                                                                 std::chrono::milliseconds timeout) {
  auto speed = speed_for(baud_rate);
  if (!speed) return std::unexpected(serial_error(fmt::format("unsupported baud rate {}", baud_rate)));
  // No controlling terminal: a printer port must never be able to send the
  // till's process group a hang-up.
  FdOwner port{::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)};
  if (port.fd < 0) return std::unexpected(serial_error(errno_text("cannot open", path)));
  struct stat info {};
  if (::fstat(port.fd, &info) != 0 || !S_ISCHR(info.st_mode))
    return std::unexpected(serial_error(fmt::format("{} is not a serial device", path)));
  termios settings{};
  if (::tcgetattr(port.fd, &settings) != 0)
    return std::unexpected(serial_error(fmt::format("{} is not a serial device", path)));
  if (::flock(port.fd, LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(serial_error(errno_text("cannot take exclusive use of", path)));
  // Raw 8N1 without flow control. HUPCL is left alone: the modem lines stay
  // as the port had them, also when it closes.
  const tcflag_t hang_up = settings.c_cflag & HUPCL;
  ::cfmakeraw(&settings);
  settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  settings.c_cflag |= CS8 | CREAD | CLOCAL | hang_up;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  ::cfsetispeed(&settings, *speed);
  ::cfsetospeed(&settings, *speed);
  if (::tcsetattr(port.fd, TCSANOW, &settings) != 0)
    return std::unexpected(serial_error(errno_text("cannot configure", path)));
  asio::posix::stream_descriptor stream(executor, port.release());
  stream.non_blocking(true);
  return SerialTransport(std::move(stream), baud_rate, timeout);
}

asio::awaitable<std::expected<void, PrintError>> SerialTransport::send(std::span<const std::uint8_t> bytes) {
  if (!port_) co_return std::unexpected(already_closed());
  // One time limit for the whole slice would fail every 4,096-byte piece on
  // a line below about 8,200 baud, though the printer takes each byte as
  // fast as the line brings it. So the limit runs from the last byte that
  // moved: into the driver, or out of its queue onto the line.
  const auto limit = stall_limit(timeout_, baud_rate_);
  std::size_t queued = output_queue(*port_);
  Clock::time_point stalled_at = Clock::now() + limit;
  for (;;) {
    const std::size_t before = bytes_sent_;
    auto written = write_now(*port_, bytes, bytes_sent_);
    if (written && !*written) co_return std::unexpected(io_error(written->error().error));
    const std::size_t now_queued = output_queue(*port_);
    if (bytes_sent_ > before || now_queued < queued) stalled_at = Clock::now() + limit;
    queued = now_queued;
    // Written and passed on, so a close cannot block on the bytes.
    if (written && queued == 0) co_return std::expected<void, PrintError>{};
    if (Clock::now() >= stalled_at) co_return std::unexpected(io_error(std::make_error_code(std::errc::timed_out)));
    // Look at the queue again after about the time the line needs for it,
    // and at most every 50 ms while the driver has no room.
    const auto look_again = std::clamp<std::chrono::milliseconds>(line_time(queued, baud_rate_), 2ms, 50ms);
    if (written) {
      co_await runtime::sleep_for(look_again);
    } else {
      auto ready = co_await runtime::with_timeout(
          port_->async_wait(asio::posix::stream_descriptor::wait_write, asio::experimental::as_tuple(asio::use_awaitable)),
          look_again);
      if (ready)
        if (auto [error] = *ready; error) co_return std::unexpected(io_error(error));
    }
  }
}

asio::awaitable<std::expected<std::uint8_t, PrintError>> SerialTransport::read_byte(std::chrono::milliseconds limit) {
  if (!port_) co_return std::unexpected(already_closed());
  timeout_ = limit;
  co_return co_await read_byte_before(*port_, Clock::now() + limit);
}

void SerialTransport::close() {
  if (!port_) return;
  std::error_code ignored;
  port_->close(ignored);
  port_.reset();
}

}  // namespace brevol::printers
