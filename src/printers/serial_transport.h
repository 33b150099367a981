// A serial port (Bluetooth serial ports included: the system shows them as
// serial devices) opened for one exchange: raw 8N1 without flow control, the
// modem lines left as they are, and an exclusive flock so that no other
// program talks to the printer meanwhile. Input and output run on the
// runtime's reactor with the port's time-out as the limit.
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

  // Writes every byte, then waits until the port has passed them on; both
  // within the port's time-out, whose passing is an Io error.
  asio::awaitable<std::expected<void, error::PrintError>> send(std::span<const std::uint8_t> bytes);
  // The limit becomes the port's time-out for every later operation.
  asio::awaitable<std::expected<std::uint8_t, error::PrintError>> read_byte(std::chrono::milliseconds limit);
  void close();

  std::size_t bytes_sent() const { return bytes_sent_; }

 private:
  SerialTransport(asio::posix::stream_descriptor port, std::chrono::milliseconds timeout)
      : port_(std::move(port)), timeout_(timeout) {}

  std::optional<asio::posix::stream_descriptor> port_;
  std::chrono::milliseconds timeout_;
  std::size_t bytes_sent_ = 0;
};

}  // namespace brevol::printers
