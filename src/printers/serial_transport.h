// A serial port (Bluetooth serial ports included: the system shows them as
// serial devices) opened for one exchange: raw 8N1 without flow control, the
// modem lines left as they are, and an exclusive flock so that no other
// program talks to the printer meanwhile. Input and output run on the
// runtime's reactor; a read has its own limit, a send fails once the line
// has taken no byte for the port's time-out and a little more.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "error/print_error.h"

namespace brevol::printers {

class SerialTransport {
 public:
  // Refuses anything but a character device that takes terminal settings,
  // and a port another program holds.
  static std::expected<SerialTransport, error::PrintError> open(const asio::any_io_executor& executor,
                                                                const std::string& path, std::uint32_t baud_rate,
                                                                std::chrono::milliseconds timeout);

  // Writes every byte, then waits until the port has passed them on. A slow
  // line may take as long as it needs while bytes keep moving; a line that
  // stops taking them is an Io error.
  asio::awaitable<std::expected<void, error::PrintError>> send(std::span<const std::uint8_t> bytes);
  // The limit becomes the port's time-out for every later operation.
  asio::awaitable<std::expected<std::uint8_t, error::PrintError>> read_byte(std::chrono::milliseconds limit);
  void close();

  std::size_t bytes_sent() const { return bytes_sent_; }

 private:
  SerialTransport(asio::posix::stream_descriptor port, std::uint32_t baud_rate, std::chrono::milliseconds timeout)
      : port_(std::move(port)), baud_rate_(baud_rate), timeout_(timeout) {}

  std::optional<asio::posix::stream_descriptor> port_;
  std::uint32_t baud_rate_;
  std::chrono::milliseconds timeout_;
  std::size_t bytes_sent_ = 0;
};

}  // namespace brevol::printers
