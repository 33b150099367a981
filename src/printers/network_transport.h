// A raw TCP connection to a network printer (port 9100 unless the address
// names one), made on first use. Resolving and connecting share one deadline,
// and a name lookup that hangs holds neither the caller past it nor any other
// printer's lookup.
//
// A write ends when the kernel has the bytes, not the printer: what the
// printer took is what it acknowledged (bytes_sent), and wait_until_taken
// waits for the rest, so an exchange can tell a printer that has its bytes
// from one that went away or never read them. The printer's kernel
// acknowledges bytes before the printer reads them, so only the way a
// printer ends the connection tells more: a printer that closes with bytes
// unread resets it, one that read everything ends it cleanly.
//
// Every wait on the printer's progress runs from the last moment it
// acknowledged something new: a slow printer that keeps reading is never
// cut off, one that stopped fails after the write limit.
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
  std::chrono::milliseconds write{5000};    // the longest the printer may acknowledge nothing new
};

class NetworkTransport {
 public:
  // The address is checked here; nothing is connected yet.
  static std::expected<NetworkTransport, error::PrintError> open(asio::any_io_executor executor, std::string address,
                                                                 NetworkLimits limits);

  // Connects when there is no stream yet.
  asio::awaitable<std::expected<void, error::PrintError>> connect();
  asio::awaitable<std::expected<void, error::PrintError>> send(std::span<const std::uint8_t> bytes);
  // The end of the stream is an Io error, and is noted: the printer ended
  // the connection cleanly.
  asio::awaitable<std::expected<std::uint8_t, error::PrintError>> read_byte(std::chrono::milliseconds limit);
  // Waits until the printer acknowledged the first `count` bytes written
  // (Timeout when it acknowledges nothing new for the write limit). A reset
  // connection is an Io error, and so is one the printer ended before
  // acknowledging them; one it ended cleanly after that is no error.
  asio::awaitable<std::expected<void, error::PrintError>> wait_until_taken(std::size_t count);
  // Ends the sending side and waits up to `limit` for the printer's answer:
  // its own end once it read everything, or a reset (an Io error), which
  // shows that it had not. A printer that does neither keeps the connection
  // and every byte. Then waits until every byte was taken.
  asio::awaitable<std::expected<void, error::PrintError>> finish(std::chrono::milliseconds limit);
  // Ends the sending side first so the printer receives the job's tail
  // before the connection goes.
  void close();
  // Resets the connection after a failure: the kernel drops what the
  // printer has not acknowledged instead of delivering it later.
  void abandon();

  // The bytes the printer acknowledged, also once closed.
  std::size_t bytes_sent() const;

 private:
  NetworkTransport(asio::any_io_executor executor, std::string address, NetworkLimits limits)
      : executor_(std::move(executor)), address_(std::move(address)), limits_(limits) {}
  std::size_t acknowledged() const;
  void drop_stream();

  asio::any_io_executor executor_;
  std::string address_;  // as configured
  NetworkLimits limits_;
  std::optional<asio::ip::tcp::socket> stream_;
  std::size_t bytes_written_ = 0;
  std::size_t acknowledged_at_close_ = 0;
  bool no_delay_ = false;        // TCP_NODELAY is on
  bool lost_ = false;            // a read or write met a reset
  bool printer_ended_ = false;   // a read met the end of the stream before any reset
};

}  // namespace brevol::printers
