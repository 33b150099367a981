// A USB printer opened for one exchange: the unit the address means among
// the attached devices, its printer-class interface claimed (a system driver
// bound to it detached first, and given back when the transport goes), bulk
// transfers on the blocking pool, each bounded by its own time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "error/print_error.h"
#include "printers/addresses.h"
#include "printers/usb_endpoints.h"
#include "runtime/runtime.h"

namespace brevol::printers {

class UsbTransport {
 public:
  // Enumerates and opens on the calling thread.
  static std::expected<UsbTransport, error::PrintError> open(runtime::Runtime& runtime, const UsbAddress& address,
                                                             std::chrono::milliseconds write_limit);

  // One bulk OUT transfer of the whole slice.
  asio::awaitable<std::expected<void, error::PrintError>> send(std::span<const std::uint8_t> bytes);
  asio::awaitable<std::expected<std::uint8_t, error::PrintError>> read_byte(std::chrono::milliseconds limit);

  // The interface and the device are let go when the transport is dropped.
  void close() {}

  std::size_t bytes_sent() const { return bytes_sent_; }

  struct Device;  // the library's context and the opened, claimed device

 private:
  // One bulk transfer on the blocking pool, bounded by the limit.
  asio::awaitable<UsbTransferResult> bulk_transfer(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds limit);

  UsbTransport(runtime::Runtime& runtime, std::shared_ptr<Device> device, UsbPrinterInterface printer,
               std::chrono::milliseconds write_limit)
      : runtime_(&runtime), device_(std::move(device)), printer_(printer), write_limit_(write_limit) {}

  runtime::Runtime* runtime_;
  // Shared with a transfer still running on the blocking pool.
  std::shared_ptr<Device> device_;
  UsbPrinterInterface printer_;
  std::chrono::milliseconds write_limit_;
  std::size_t bytes_sent_ = 0;
};

}  // namespace brevol::printers
