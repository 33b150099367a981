// A raw TCP connection to a network printer (port 9100 unless the address
// names one), made on first use. Resolving and connecting share one deadline,
// and a name lookup that hangs holds neither the caller past it nor any other
// printer's lookup.
//
// A write ends when the kernel has the bytes, not the printer: what the
// printer took is what it acknowledged (bytes_sent), and wait_until_taken
// waits for the rest, so an exchange can tell a printer that has its bytes
// from one that went away or never read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "error/print_error.h"

namespace brevol::printers {

struct NetworkLimits {
  std::chrono::milliseconds connect{3000};  // resolving and connecting together
  std::chrono::milliseconds write{5000};    // one send
};

class NetworkTransport {
 public:
  // The address is checked here; nothing is connected yet.
  static std::expected<NetworkTransport, error::PrintError> open(asio::any_io_executor executor, std::string address,
                                                                 NetworkLimits limits);

  // Connects when there is no stream yet.
  asio::awaitable<std::expected<void, error::PrintError>> connect();
  asio::awaitable<std::expected<void, error::PrintError>> send(std::span<const std::uint8_t> bytes);
  asio::awaitable<std::expected<std::uint8_t, error::PrintError>> read_byte(std::chrono::milliseconds limit);
  // Waits until the printer acknowledged every byte written, within the
  // write limit (Timeout); a connection it reset or closed is an Io error.
  asio::awaitable<std::expected<void, error::PrintError>> wait_until_taken();
  // Ends the sending side first so the printer receives the job's tail
  // before the connection goes.
  void close();

  // The bytes the printer acknowledged: those written less those still in
  // the socket's queue. Once closed, the bytes written.
  std::size_t bytes_sent() const;

 private:
  NetworkTransport(asio::any_io_executor executor, std::string address, NetworkLimits limits)
      : executor_(std::move(executor)), address_(std::move(address)), limits_(limits) {}

  asio::any_io_executor executor_;
  std::string address_;  // as configured
  NetworkLimits limits_;
  std::optional<asio::ip::tcp::socket> stream_;
  std::size_t bytes_written_ = 0;
  bool no_delay_ = false;  // TCP_NODELAY is on
};

}  // namespace brevol::printers
