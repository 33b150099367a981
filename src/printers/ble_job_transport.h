// The Bluetooth LE kind of printer Transport: a print job, status query or
// drawer kick for a "bluetoothLe" printer, whose address is the device id the
// scan reported. It connects on first use with the generic profile (the page
// names no profile for a printer), writes in pieces of the link's MTU, reads
// from notifications when the printer offers them, and on close leaves the
// link as it found it: a link the connection manager holds stays up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "error/print_error.h"
#include "printers/ble_adapter.h"
#include "printers/ble_transport.h"

namespace brevol::printers::ble {

class BleJobTransport {
 public:
  // Nothing is connected yet; the exchange has an adapter look-up of its own.
  BleJobTransport(std::shared_ptr<BleAdapterState> adapter_state, std::string device_id)
      : adapter_state_(std::move(adapter_state)), device_id_(std::move(device_id)) {}

  asio::awaitable<std::expected<void, error::PrintError>> send(std::span<const std::uint8_t> bytes);
  asio::awaitable<std::expected<std::uint8_t, error::PrintError>> read_byte(std::chrono::milliseconds limit);
  asio::awaitable<void> close();

  std::size_t bytes_sent() const { return bytes_sent_; }

 private:
  asio::awaitable<std::expected<void, error::PrintError>> open();

  std::shared_ptr<BleAdapterState> adapter_state_;
  std::string device_id_;
  std::optional<BleTransport> link_;
  std::size_t bytes_sent_ = 0;
};

}  // namespace brevol::printers::ble
