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

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "printers/nonblocking_io.h"

namespace brevol::printers {
namespace {

using error::PrintError;
using Clock = std::chrono::steady_clock;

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
  return SerialTransport(std::move(stream), timeout);
}

asio::awaitable<std::expected<void, PrintError>> SerialTransport::send(std::span<const std::uint8_t> bytes) {
  if (!port_) co_return std::unexpected(already_closed());
  const Clock::time_point deadline = Clock::now() + timeout_;
  auto written = co_await write_all(*port_, bytes, deadline, bytes_sent_);
  if (!written) {
    const IoFailure& failure = written.error();
    co_return std::unexpected(io_error(failure.timed_out ? std::make_error_code(std::errc::timed_out) : failure.error));
  }
  // The bytes are with the driver; wait until it has passed them on, so a
  // close cannot block on them and a stuck port shows as a failed send.
  asio::steady_timer pause(port_->get_executor());
  for (;;) {
    int queued = 0;
    if (::ioctl(port_->native_handle(), TIOCOUTQ, &queued) != 0 || queued <= 0) co_return std::expected<void, PrintError>{};
    if (Clock::now() >= deadline) co_return std::unexpected(io_error(std::make_error_code(std::errc::timed_out)));
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::use_awaitable);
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
