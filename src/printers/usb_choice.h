// Which attached USB unit a printer address means, and why none fits when
// none does. Pure: the USB transport feeds it what enumeration saw.
//
//   auto pick = pick_usb_device(address, sightings);
//   if (!pick) return PrinterNotFound(pick.error());   // the diagnostic text
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "printers/addresses.h"

namespace brevol::printers {

// How many other devices the "not attached" diagnostic names.
inline constexpr std::size_t usb_listed_devices = 12;

// One attached device, in enumeration order.
struct UsbSighting {
  std::optional<std::string> product;
  std::optional<std::string> serial;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

struct UsbPick {
  std::size_t index = 0;
  // The serial the address stores, when the only unit of that id reports
  // another one and is taken anyway.
  std::optional<std::string> tolerated_serial;
};

std::expected<UsbPick, std::string> pick_usb_device(const UsbAddress& address, std::span<const UsbSighting> sightings);

std::string explain_missing_usb(const UsbAddress& address, std::span<const UsbSighting> sightings);

// The warning logged when a serial mismatch is tolerated.
std::string tolerated_serial_warning(const UsbAddress& address, const std::string& stored,
                                     const std::optional<std::string>& reported);

}  // namespace brevol::printers
