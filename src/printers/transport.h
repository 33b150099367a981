// One open connection to a receipt printer for one exchange (a job attempt,
// a status poll, a test print, a drawer kick): opened from the PrinterConfig,
// used by the one task that opened it while it holds the printer's lock,
// closed, dropped. Nothing is kept from one exchange to the next.
//
//   auto transport = Transport::from_config(runtime, config);
//   co_await transport->send(bytes);
//   auto byte = co_await transport->read_byte(500ms);
//   co_await transport->close();       // or abandon() after a failure
//
// USB and serial ports open here; a network or Bluetooth LE printer is
// connected on first use, so an unreachable one shows in send or read_byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "error/print_error.h"
#include "printers/ble_job_transport.h"
#include "printers/network_transport.h"
#include "printers/serial_transport.h"
#include "printers/usb_transport.h"
#include "printing/types.h"
#include "runtime/runtime.h"

namespace brevol::printers {

struct TransportLimits {
  NetworkLimits network{};
  std::chrono::milliseconds usb_write{5000};
  std::chrono::milliseconds serial_timeout{5000};  // the port's time-out at opening
  ble::BleLinkTiming ble{};
};

inline constexpr std::string_view system_refusal =
    "This role is assigned to a system printer. On this platform a receipt, kitchen or label role needs a USB, "
    "serial, network or Bluetooth printer — only Windows can send raw receipt data through a printer queue.";

class Transport {
 public:
  static std::expected<Transport, error::PrintError> from_config(runtime::Runtime& runtime,
                                                                 const printing::PrinterConfig& config,
                                                                 TransportLimits limits = {});

  // The whole slice, or an error; a failed send may have put part of the
  // slice on the wire, which bytes_sent() tells.
  asio::awaitable<std::expected<void, error::PrintError>> send(std::span<const std::uint8_t> bytes);
  // A limit that passes without a byte is PrintError::Timeout.
  asio::awaitable<std::expected<std::uint8_t, error::PrintError>> read_byte(std::chrono::milliseconds limit);
  // Waits until the printer took the first `count` bytes sent. Only a
  // network send ends before that (it ends once the kernel has the bytes);
  // the other kinds' sends already end when the device took them.
  asio::awaitable<std::expected<void, error::PrintError>> wait_until_taken(std::size_t count);
  // Ends the exchange's sending and waits up to `limit` for a network
  // printer to show whether it read everything (NetworkTransport::finish);
  // the other kinds have nothing to show.
  asio::awaitable<std::expected<void, error::PrintError>> finish(std::chrono::milliseconds limit);
  // Never fails.
  asio::awaitable<void> close();
  // Closes after a failure: a network connection is reset, so nothing more
  // of what it still holds reaches the printer.
  asio::awaitable<void> abandon();

  // The bytes the device took so far, over every send.
  std::size_t bytes_sent() const;
  // Whether the printer's side took every byte handed to send: for a
  // network printer, its kernel acknowledged them all; the other kinds'
  // sends end only once the device took their bytes, so after sends that
  // succeeded nothing is left unsent.
  bool took_everything() const;

 private:
  using Kind = std::variant<UsbTransport, SerialTransport, NetworkTransport, ble::BleJobTransport>;
  explicit Transport(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
  std::size_t bytes_handed_ = 0;  // over every send, taken or not
};

}  // namespace brevol::printers
