// The attached USB devices that look like receipt printers: any device with
// a printer-class interface, and every device of the three receipt-printer
// makers whatever its interfaces. The product and serial strings come from
// sysfs, which a user who may not open the device can still read.
//
//   auto devices = list_usb_devices("/sys");   // PrintError Usb on failure
//   auto records = usb_printer_records(*devices);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/print_error.h"
#include "printing/types.h"

namespace brevol::printers {

struct UsbDevice {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> product;
  std::optional<std::string> serial;
  std::vector<std::uint8_t> interface_classes;
};

// In the order given; devices that are no printers are left out.
std::vector<printing::PrinterInfo> usb_printer_records(std::span<const UsbDevice> devices);

// Every attached device, in the USB host library's order.
std::expected<std::vector<UsbDevice>, error::PrintError> list_usb_devices(const std::filesystem::path& sysfs);

// The sysfs folder of a device from its bus and port numbers ("1-4.2").
std::string usb_sysfs_name(std::uint8_t bus, std::span<const std::uint8_t> ports);

}  // namespace brevol::printers
