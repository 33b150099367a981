// A raw TCP connection to a network printer (port 9100 unless the address
// names one), made on first use. Resolving and connecting share one deadline,
// and a name lookup that hangs cannot hold the caller past it.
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
  // Ends the sending side first so the printer receives the job's tail
  // before the connection goes.
  void close();

  std::size_t bytes_sent() const { return bytes_sent_; }

 private:
  NetworkTransport(asio::any_io_executor executor, std::string address, NetworkLimits limits)
      : executor_(std::move(executor)), address_(std::move(address)), limits_(limits) {}

  asio::any_io_executor executor_;
  std::string address_;  // as configured
  NetworkLimits limits_;
  std::optional<asio::ip::tcp::socket> stream_;
  std::size_t bytes_sent_ = 0;
};

}  // namespace brevol::printers
