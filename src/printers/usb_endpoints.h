// The printer side of an opened USB device, told from its descriptors, and
// what a bulk transfer's outcome means for the caller. Pure, so the rules are
// tested without a device; usb_transport feeds them from libusb.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "error/print_error.h"

namespace brevol::printers {

inline constexpr std::uint8_t usb_printer_class = 7;

struct UsbEndpoint {
  std::uint8_t address = 0;  // bit 7 set: IN
  std::uint16_t max_packet_size = 0;
};

// One alternate setting of one interface, as the configuration lists it.
struct UsbAltSetting {
  std::uint8_t interface_number = 0;
  std::uint8_t alt_setting = 0;
  std::uint8_t interface_class = 0;
  std::vector<UsbEndpoint> endpoints;
};

struct UsbPrinterInterface {
  std::uint8_t interface_number = 0;
  std::uint8_t alt_setting = 0;
  std::uint8_t out_endpoint = 0;
  std::uint8_t in_endpoint = 0;  // 0: the printer cannot be asked anything
  // A read asks for a whole packet: a device that answers with more bytes
  // than were asked for makes the transfer fail with an overflow.
  std::uint16_t in_packet_size = 0;

  bool operator==(const UsbPrinterInterface&) const = default;
};

// The first printer-class alternate setting by interface number, then order;
// the last endpoint of each direction wins.
std::expected<UsbPrinterInterface, error::PrintError> find_printer_interface(std::span<const UsbAltSetting> settings);

// A libusb status (0 or a negative LIBUSB_ERROR_*) and the bytes it moved.
struct UsbTransferResult {
  int status = 0;
  std::size_t transferred = 0;
};

// Every byte went out, or why not. A short transfer is a failure: the
// printer did not take the job's tail.
std::expected<void, error::PrintError> check_bulk_out(UsbTransferResult result, std::size_t wanted);
// The first byte read, or why there is none.
std::expected<std::uint8_t, error::PrintError> check_bulk_in(UsbTransferResult result,
                                                             std::span<const std::uint8_t> buffer);

}  // namespace brevol::printers
